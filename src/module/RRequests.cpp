/*
 * Answers a request that a child makes of R while its own request is still waiting.
 * serveRRequestInR bounds the nesting and turns exceptions into error answers; serve checks the
 * header, decodes the message into an R value, calls the R function kept by py_r_setup and encodes
 * what comes back. Every outcome leaves `answer` as one status byte, followed by text, an encoded
 * value or nothing. Until py_r_setup has stored a function, a well-formed request is answered with
 * kNoRHere.
 */
#include "RRequests.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "../controller/Bytes.h"
#include "../controller/Protocol.h"
#include "../controller/PyController.h"
#include "../controller/Utf8.h"
#include "../controller/ValueFormat.h"
#include "../controller/ValueReader.h"
#include "../controller/ValueWriter.h"
#include "RUnwindBoundary.h"
#include "RValueEncoder.h"
#include "RValueSink.h"
#include "References.h"

namespace tarnvel {
namespace {

SEXP s_server = R_NilValue;

// Requests of R open now, over all instances, one inside another: an
// instance's child bounds its own, and this bounds a chain through several.
int s_depth = 0;

void setAnswer(std::string &answer, int status, const std::string &text) {
  answer.assign(1, static_cast<char>(status));
  answer += text;
}

// What the top level of callServer works on; no C++ object with a
// destructor lives in it, since an R jump ends it.
struct ServeCall {
  SEXP server;
  // [0] the result, [1] the name, [2] the operation, [3] the warnings of
  // the request's message, [4] the instance
  SEXP holder;
  SEXP value;
};

void callServer(void *data) {
  auto *serve = static_cast<ServeCall *>(data);
  SEXP call = PROTECT(Rf_lang6(serve->server, VECTOR_ELT(serve->holder, 2),
                               VECTOR_ELT(serve->holder, 1), serve->value,
                               VECTOR_ELT(serve->holder, 3),
                               VECTOR_ELT(serve->holder, 4)));
  // The result goes into the holder, which the caller keeps preserved, so it is still protected
  // after this top level has ended.
  SET_VECTOR_ELT(serve->holder, 0, Rf_eval(call, R_GlobalEnv));
  UNPROTECT(1);
}

// The request's fields; false with `why` set when it breaks the layout.
bool parseRequest(const unsigned char *request, std::size_t size,
                  int &operation, std::string &name,
                  const unsigned char *&message, std::size_t &messageSize,
                  std::string &why) {
  // The fixed part is 9 bytes, one for the operation and eight for the name's length. Checking it
  // first also keeps `size - 9` below from wrapping around.
  if (size < 9) {
    why = "shorter than an operation and a name";
    return false;
  }
  operation = request[0];
  if (operation != R_OP_GET && operation != R_OP_SET &&
      operation != R_OP_CALL) {
    why = "unknown operation " + std::to_string(operation);
    return false;
  }
  std::uint64_t length = bytes::loadU64(request + 1);
  // Compared as 64-bit values before the cast to size_t, so a huge length cannot be cut down to a
  // plausible one. With a size of 12, a length of 3 leaves an empty message and a length of 4 is
  // refused.
  if (length > size - 9) {
    why = "the name runs past the request's end";
    return false;
  }
  const char *text = reinterpret_cast<const char *>(request + 9);
  std::size_t n = static_cast<std::size_t>(length);
  // The limit of 10000 also guarantees that the name's size fits the int that Rf_mkCharLenCE
  // takes.
  if (n == 0 || n > 10000 || std::memchr(text, '\0', n) != nullptr ||
      utf8::invalidAt(text, n) != n) {
    why = "the name is empty, too long, not UTF-8 or holds a zero byte";
    return false;
  }
  name.assign(text, n);
  // `message` points into the request's own bytes, so the request must outlive the reading of it.
  message = request + 9 + n;
  messageSize = size - 9 - n;
  return true;
}

void serve(PyController &controller, const unsigned char *request,
           std::size_t size, std::string &answer) {
  int operation = 0;
  std::string name;
  const unsigned char *message = nullptr;
  std::size_t messageSize = 0;
  std::string why;
  if (!parseRequest(request, size, operation, name, message, messageSize,
                    why)) {
    setAnswer(answer, R_ANSWER_ERROR, "malformed request of R: " + why);
    return;
  }
  RefOwner owner = ownerOf(controller);
  RValueSink sink(&owner, true);
  ValueReader reader(message, messageSize);
  std::vector<std::string> warnings;
  if (!reader.read(sink, warnings)) {
    setAnswer(answer, R_ANSWER_ERROR,
              "malformed request of R: " + reader.error());
    return;
  }
  if (s_server == R_NilValue) {
    setAnswer(answer, R_ANSWER_ERROR, kNoRHere);
    return;
  }
  // One preserved list of five slots keeps everything stored in it from the garbage collector
  // until serve returns, whichever way it leaves.
  Preserved holder(
      unwindProtect([]() -> SEXP { return Rf_allocVector(VECSXP, 5); }));
  const std::string &instance = controller.identifier();
  // These calls allocate and may raise an R error, hence unwindProtect. Each new object is stored
  // in the holder before the next allocation, which could otherwise collect it.
  unwindProtect([&]() -> SEXP {
    SET_VECTOR_ELT(holder.get(), 1,
                   Rf_ScalarString(Rf_mkCharLenCE(
                       name.data(), static_cast<int>(name.size()), CE_UTF8)));
    SET_VECTOR_ELT(holder.get(), 2, Rf_ScalarInteger(operation));
    SEXP shown = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(warnings.size()));
    SET_VECTOR_ELT(holder.get(), 3, shown);
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      const std::string &text = warnings[i];
      std::size_t size = std::strlen(text.c_str()); // to a zero byte, if any
      SET_STRING_ELT(
          shown, static_cast<R_xlen_t>(i),
          Rf_mkCharLenCE(text.data(), static_cast<int>(size), CE_UTF8));
    }
    SET_VECTOR_ELT(
        holder.get(), 4,
        Rf_ScalarString(Rf_mkCharLenCE(
            instance.data(), static_cast<int>(instance.size()), CE_UTF8)));
    return R_NilValue;
  });
  ServeCall call{s_server, holder.get(), sink.result()};
  // A jump out of the R function ends at this top level, so the C++ objects of this frame are
  // still destroyed normally and the child gets an error answer.
  if (!R_ToplevelExec(callServer, &call)) {
    setAnswer(answer, R_ANSWER_ERROR,
              "R did not finish the request (an error or an interrupt "
              "outside its handlers)");
    return;
  }
  SEXP result = VECTOR_ELT(holder.get(), 0);
  // The server must return a list of two: an integer status of length one and a payload. The shape
  // is checked before INTEGER() reads the status.
  if (TYPEOF(result) != VECSXP || XLENGTH(result) != 2 ||
      TYPEOF(VECTOR_ELT(result, 0)) != INTSXP ||
      XLENGTH(VECTOR_ELT(result, 0)) != 1) {
    setAnswer(answer, R_ANSWER_ERROR, "R's server gave no answer");
    return;
  }
  int status = INTEGER(VECTOR_ELT(result, 0))[0];
  SEXP payload = VECTOR_ELT(result, 1);
  if (status == R_ANSWER_VALUE) {
    ValueWriter writer;
    std::string refusal;
    bool stale = false;
    writer.u8(value::kVersion);
    // The value is encoded completely before `answer` is touched, so a value refused halfway
    // yields only the refusal's text and never a partial message.
    if (!encodeRValue(payload, "value", writer, refusal, &owner, &stale)) {
      setAnswer(answer, R_ANSWER_ERROR, refusal);
      return;
    }
    writer.u32(0);
    answer.assign(1, static_cast<char>(R_ANSWER_VALUE));
    // The pieces are appended one by one; reserving the status byte and the total first avoids
    // growing the string repeatedly for a large value.
    answer.reserve(1 + writer.size());
    for (const ValueWriter::Piece &piece : writer.pieces())
      answer.append(static_cast<const char *>(piece.data), piece.size);
    return;
  }
  // A function is answered with the status byte alone; the payload is not looked at.
  if (status == R_ANSWER_FUNCTION) {
    answer.assign(1, static_cast<char>(R_ANSWER_FUNCTION));
    return;
  }
  // This text stays when the payload is not a single string or is NA. Translation can allocate, so
  // it runs inside unwindProtect.
  std::string text = "R's server gave no message";
  if (TYPEOF(payload) == STRSXP && XLENGTH(payload) == 1 &&
      STRING_ELT(payload, 0) != NA_STRING)
    unwindProtect([&]() -> SEXP {
      text = Rf_translateCharUTF8(STRING_ELT(payload, 0));
      return R_NilValue;
    });
  // Any status not handled above, other than an interrupt, is sent as an error, so the child never
  // sees an unknown status byte.
  setAnswer(answer,
            status == R_ANSWER_INTERRUPTED ? R_ANSWER_INTERRUPTED
                                           : R_ANSWER_ERROR,
            text);
}

} // namespace

void serveRRequestInR(PyController &controller, const unsigned char *request,
                      std::size_t size, std::string &answer) {
  // Refused before the counter is raised, so this early return needs no matching decrement.
  if (s_depth >= MAX_R_DEPTH) {
    setAnswer(answer, R_ANSWER_ERROR, "requests of R nested too deep");
    return;
  }
  ++s_depth;
  // RUnwind does not derive from std::exception and needs its own handler. Both handlers fall
  // through to the decrement, which keeps s_depth balanced after a failure.
  try {
    serve(controller, request, size, answer);
  } catch (const RUnwind &) {
    // An R error outside the server (no memory for a vector of the
    // request): R has stopped its jump here, and the child hears of it
    // instead; the request Python waits on goes on.
    setAnswer(answer, R_ANSWER_ERROR, "R failed while taking the request");
  } catch (const std::exception &) {
    setAnswer(answer, R_ANSWER_ERROR, "R has no memory for the request");
  }
  --s_depth;
}

} // namespace tarnvel

// May be called again: the previous function is released and the new one is preserved for later
// requests.
extern "C" SEXP py_r_setup(SEXP server) {
  if (tarnvel::s_server != R_NilValue)
    R_ReleaseObject(tarnvel::s_server);
  tarnvel::s_server = server;
  R_PreserveObject(server);
  return R_NilValue;
}
