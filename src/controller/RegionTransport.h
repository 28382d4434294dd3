// The shared-region transport of value messages (doc/value-format.md,
// "Shared regions"): a large outgoing message goes in a region of ours
// instead of the pipe, and a reply may name a region of the child's that
// holds its message. All region reading and writing of the controller is
// here, so how a region's bytes are taken is decided in one file.
#ifndef TARNVEL_CONTROLLER_REGIONTRANSPORT_H
#define TARNVEL_CONTROLLER_REGIONTRANSPORT_H

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

#include "../platform/Platform.h"
#include "ValueBuffer.h"
#include "ValueReader.h"

namespace tarnvel {

class ValueWriter;

// The reply of a value request (PyController::valueRequest): the payload as
// it came through the pipe and the message it carries. The message lies in
// the reply's buffer either way: a payload that names a region of the
// child's is replaced there by a copy of the region's bytes, since the
// child can change or shrink its region at any time, and what the reader
// checks must be what the sink builds from.
//
// One exception saves a copy of large values: in a reply read into a given
// buffer, the data of large fixed-size vectors (a vector, a matrix, a data
// frame's columns) may be left in the child's region (deferred()): the
// buffer then holds everything else, read once and checked as usual, and
// the sink copies each such vector's data once, straight from the region
// into its own vector (copyDeferred), and checks that copy. Such a reply
// must be built from before the controller makes another request, which
// fills the region again.
class ValueReply {
public:
  // The payload is read into a buffer of the reply's own; nothing is left
  // in a region (such a reply may be kept across requests).
  ValueReply() : m_buffer(&m_ownBuffer) {}
  // The payload is read into `buffer`, which must outlive the reply (the
  // module keeps one buffer for all requests, so its storage is reused).
  // Large vectors' data may be left in the region (see above).
  explicit ValueReply(ValueBuffer &buffer)
      : m_buffer(&buffer), m_mayDefer(true) {}
  ValueReply(const ValueReply &) = delete;
  ValueReply &operator=(const ValueReply &) = delete;
  // A buffer grown beyond RegionTransport::s_keepLimit by this reply gives
  // its storage back, so a kept buffer never holds more than that.
  ~ValueReply();

  // The payload as read, as ValueBuffer::prepare leaves it: its length + 1
  // bytes, the last zero; for a reply whose message came in a region, the
  // message's bytes and a zero byte.
  ValueBuffer &buffer() { return *m_buffer; }
  const ValueBuffer &buffer() const { return *m_buffer; }

  // The message (or, for a reply that carries none, the payload without
  // its final zero byte): `size` bytes at `data`, in the buffer. Empty
  // before a successful request.
  const unsigned char *data() const { return m_data; }
  std::size_t size() const { return m_size; }

  // The name of the child's region the message was copied from; "" for a
  // message that came through the pipe.
  const std::string &regionName() const { return m_regionName; }

  // The spans of the message whose bytes are still in the child's region
  // only, ascending (none for a message that came through the pipe); for
  // ValueReader.
  const std::vector<DeferredSpan> &deferred() const { return m_deferred; }

  // Copies the `size` bytes of a deferred span, whose place in the buffer
  // is `at` (a deferred VectorView's data), from the region into `into`.
  // False when `at` and `size` are not a span of this reply's, or when the
  // region was cut meanwhile: the copy is then unusable, the mapping is
  // dropped and cut() says so.
  bool copyDeferred(unsigned char *into, const unsigned char *at,
                    std::size_t size);
  // Whether a deferred copy found the region cut.
  bool cut() const { return m_cut; }

  // Forgets the message.
  void release();

private:
  friend class RegionTransport;

  ValueBuffer m_ownBuffer;
  ValueBuffer *m_buffer;
  bool m_mayDefer = false;
  const unsigned char *m_data = nullptr;
  std::size_t m_size = 0;
  std::string m_regionName;
  std::vector<DeferredSpan> m_deferred;
  // The mapping the deferred spans are copied from, the message at
  // m_source in it: the transport's kept one, or, for a message too large
  // to keep, m_ownMapping, which holds it until the reply goes.
  platform::SharedRegion *m_mapping = nullptr;
  platform::SharedRegion m_ownMapping;
  const unsigned char *m_source = nullptr;
  bool m_cut = false;
};

// One controller's regions: those it keeps for its large messages, and
// the name of the last one its child sent.
//
// Our regions are kept from one request to the next, whatever goes between,
// and filled again by every large message that fits, since the pages of a
// new region are zeroed by the kernel first (about 1 ms per MB, more than
// the copy). It grows when a message does not fit. So that what is held
// stays bounded, it goes when a request carried a message of more than
// s_keepLimit bytes (at the end of that request), when it has not been
// filled for s_idleLimit (at the next request), at a failed request, at
// cleanup and in a fork.
//
// The child may make arrays over a message's bytes in our region instead
// of copying them (it then holds a shared lock on the region until they
// go): such a region is not filled again while it is locked. It makes them
// only where the array fills about half of the region or more. We keep up
// to kKeptRegions regions: a message goes in the smallest that is free and
// fits, unless that one is more than twice its size (an array made from it
// would be copied) and a place is empty, which then gets a region of the
// message's size. So a value sent again while the child's array of the
// last one lives still gets an array without a copy, and a larger message
// does not take the region of a smaller, differently sized one. When every
// place holds a region and none is free and fits, a new region takes the
// place of a free one, else of a locked one (its name is removed, its
// pages live on with the arrays).
class RegionTransport {
public:
  // Messages of this many bytes and more travel in shared regions (0:
  // never). Tests lower it.
  static std::size_t s_threshold;
  // The largest region (and reply buffer) kept after its request.
  static std::size_t s_keepLimit;
  // How long a region is kept without being filled again.
  static std::chrono::steady_clock::duration s_idleLimit;
  // The smallest vector data a reply that may defer leaves in the child's
  // region for the sink to copy (see ValueReply); 0: none is left there.
  static std::size_t s_deferFrom;
  // How many regions we keep: values of three sizes in turn, and another
  // for one of them while the child's array lies in the first.
  static constexpr std::size_t kKeptRegions = 4;

  // Decides how a value command's message travels. True when it went into
  // our region: `reference` then holds `prefix` and the region's
  // reference, the payload to write. False when the payload is to be the
  // prefix and the message itself (no message, one below the threshold,
  // or no region to be had). A kept region that holds the message is
  // filled again; one that does not is replaced by a larger one.
  bool place(const std::string &prefix, ValueWriter *message,
             std::string &reference);

  // At the start of every request: drops our region when it has been idle
  // for s_idleLimit.
  void expire();

  // At the end of a successful request: drops our region when it is larger
  // than s_keepLimit.
  void settle();

  // Drops our region, removing its name: at a failed request and at
  // cleanup.
  void dropSent();

  // What receive() made of a reply.
  enum class Received {
    Message,  // the reply holds its message
    Unusable, // the reference cannot be used (`what`, `reason`)
    NoMemory, // no buffer for the region's message
  };

  // Makes `reply` hold the message of its payload (buffer()): the payload
  // itself, or, for a region reference, the child's region's bytes, copied
  // into the buffer once, whose name is remembered. The copy comes from a
  // kept mapping of the region (platform::copyFromMapping, which a region
  // cut meanwhile stops instead of raising SIGBUS); only the copy is ever
  // checked and built from, since the child can change its region at any
  // time. When the mapping cannot be used the region is read with
  // platform::copyRegion. With `message` false the reply carries none and its
  // payload is taken as it is, whatever its first byte. Unusable: `what` says
  // why (the reference's form, its name, or the region's name when it cannot be
  // read, with `reason`, or when it holds less than the message). The
  // payload was read in full, so the stream is in step whatever the
  // outcome.
  Received receive(ValueReply &reply, bool message, std::string &what,
                   platform::OsError &reason);

  // In a forked copy of the process: our region is unmapped, its name and
  // the child's left to the parent.
  void forget();

  // At cleanup, once the child is gone: drops our region and removes the
  // names the child may have left behind, the last one it sent and, when a
  // child was held, on Linux any other whose name starts with `child`'s
  // process id (a killed child leaves its regions).
  void removeLeftovers(bool childHeld, platform::OsHandle child);

private:
  // Puts a free region of ours of at least `needed` bytes first in
  // m_kept, chosen as the class comment says. False when no region can be
  // made.
  bool holdRegion(std::size_t needed);
  // Copies the first `size` bytes of the child's region `name` into `into`
  // through the kept mapping of it (made anew for another name, or when it
  // is too small). False when that cannot be done, or the region is smaller
  // than `size`: the caller then reads it with copyRegion, which says how
  // much it holds.
  // With `deferred`, the data of large fixed-size vectors is left out of
  // the copy and listed there (see ValueReply).
  bool copyFromChild(const std::string &name, unsigned char *into,
                     std::size_t size,
                     std::vector<DeferredSpan> *deferred = nullptr);

  // Our regions, each with when it was last filled; the first is the one
  // the last message went in (an empty place holds no region).
  struct Kept {
    platform::SharedRegion region;
    std::chrono::steady_clock::time_point filled;
  };
  std::array<Kept, kKeptRegions> m_kept;
  void dropOurs();
  std::string m_childRegion;
  // Our read-only mapping of the child's last region, kept for its next
  // reply (which fills it again under the same name), and when it was last
  // read; it goes by the same limits as ours.
  platform::SharedRegion m_childMapping;
  std::chrono::steady_clock::time_point m_childMapped;
};

} // namespace tarnvel

#endif
