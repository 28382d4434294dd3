// The encoder: an R object written into a ValueWriter as one value of the
// value format (doc/value-format.md), bulk data referenced where R keeps
// it. R is called only through unwindProtect (RUnwindBoundary.h).
#ifndef TARNVEL_MODULE_RVALUEENCODER_H
#define TARNVEL_MODULE_RVALUEENCODER_H

#include <string>

#include "../controller/ValueWriter.h"

#define STRICT_R_HEADERS
#define R_NO_REMAP
#include <Rinternals.h>

namespace tarnvel {

// Writes `value` as one value (no version byte, no trailer) into `writer`.
// Bulk data is referenced where R keeps it, so `value` must stay protected
// and unchanged until the message has been written. False when some part
// of `value` has no form in the format: `error` then says where, e.g.
// "cannot send value$a[[2]] to Python: a closure is not one of the
// supported types", with `root` ("value") naming the whole; what the
// writer holds is then to be discarded. May throw RUnwind and
// std::bad_alloc.
//
// A reference (References.h) is written as a REFERENCE when it belongs to
// `target`'s child; otherwise it is refused with `staleReference` set and
// `error` saying which child it belongs to. Without a target every
// reference is refused.
struct RefOwner;
bool encodeRValue(SEXP value, const char *root, ValueWriter &writer,
                  std::string &error, const RefOwner *target = nullptr,
                  bool *staleReference = nullptr);

// Whether vectors of R type `type` are sent as the format's atomic vectors
// (logical, integer, double, complex, character, raw).
bool isAtomicVectorType(int type);

} // namespace tarnvel

#endif
