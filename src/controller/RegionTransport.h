// The shared-region transport of value messages (doc/value-format.md,
// "Shared regions"): a large outgoing message goes in a region of ours
// instead of the pipe, and a reply may name a region of the child's that
// holds its message. All region reading and writing of the controller is
// here, so how a region's bytes are taken is decided in one file.
#ifndef TARNVEL_CONTROLLER_REGIONTRANSPORT_H
#define TARNVEL_CONTROLLER_REGIONTRANSPORT_H

#include <cstddef>
#include <string>

#include "../platform/Platform.h"
#include "ValueBuffer.h"

namespace tarnvel {

class ValueWriter;

// The reply of a value request (PyController::valueRequest): the payload as
// it came through the pipe, and the message it carries, which lies either
// in that payload or in the region of the child's it names. A region is
// mapped for as long as the reply holds it: until release(), the next
// request made with this reply, or its destruction.
class ValueReply {
public:
  // The payload is read into a buffer of the reply's own.
  ValueReply() : m_buffer(&m_ownBuffer) {}
  // The payload is read into `buffer`, which must outlive the reply (the
  // module keeps one buffer for all requests, so its storage is reused).
  explicit ValueReply(ValueBuffer &buffer) : m_buffer(&buffer) {}
  ValueReply(const ValueReply &) = delete;
  ValueReply &operator=(const ValueReply &) = delete;

  // The payload as read, as ValueBuffer::prepare leaves it: its length + 1
  // bytes, the last zero.
  ValueBuffer &buffer() { return *m_buffer; }
  const ValueBuffer &buffer() const { return *m_buffer; }

  // The message (or, for a reply that carries none, the payload without
  // its final zero byte): `size` bytes at `data`. Empty before a successful
  // request.
  const unsigned char *data() const { return m_data; }
  std::size_t size() const { return m_size; }

  // Forgets the message and unmaps its region, if any.
  void release();

private:
  friend class RegionTransport;

  ValueBuffer m_ownBuffer;
  ValueBuffer *m_buffer;
  const unsigned char *m_data = nullptr;
  std::size_t m_size = 0;
  platform::SharedRegion m_region;
};

// One controller's regions: the one it keeps for its large messages, and
// the name of the last one its child sent.
class RegionTransport {
public:
  // Messages of this many bytes and more travel in shared regions (0:
  // never). Tests lower it.
  static std::size_t s_threshold;

  // Decides how a value command's message travels. True when it went into
  // our region: `reference` then holds `prefix` and the region's
  // reference, the payload to write. False when the payload is to be the
  // prefix and the message itself (no message, one below the threshold,
  // or no region to be had); our region has been dropped then. A region
  // that holds the message is filled again rather than replaced, since
  // the kernel zeroes a new one's pages first, which costs about as much
  // as the copy.
  bool place(const std::string &prefix, ValueWriter *message,
             std::string &reference);

  // Drops our region, removing its name: at a request that sends no large
  // message, at a failed request and at cleanup.
  void dropSent();

  // Makes `reply` hold the message of its payload (buffer()): the payload
  // itself, or, for a region reference, the child's region, mapped
  // read-only, whose name is remembered. With `message` false the reply
  // carries none and its payload is taken as it is, whatever its first
  // byte. False when the reference cannot be used: `what` then says why
  // (the reference's form, its name, or the region's name when it cannot
  // be opened, with `reason`).
  bool receive(ValueReply &reply, bool message, std::string &what,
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
  platform::SharedRegion m_sent;
  std::string m_childRegion;
};

} // namespace tarnvel

#endif
