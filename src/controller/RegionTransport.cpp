#include "RegionTransport.h"

#include <cstdint>
#include <cstring>

#include "Bytes.h"
#include "ValueFormat.h"
#include "ValueWriter.h"

namespace tarnvel {

// Measured on Linux: from 1 MiB on a kept region is faster than the pipe
// (a fresh one only from 64 MiB, since the kernel zeroes its pages first).
std::size_t RegionTransport::s_threshold = std::size_t(1) << 20;
// 128 MiB keeps a 100 MB value's region for the next one, and bounds what an
// idle instance holds.
std::size_t RegionTransport::s_keepLimit = std::size_t(128) << 20;
std::chrono::steady_clock::duration RegionTransport::s_idleLimit =
    std::chrono::seconds(30);

namespace {

// Regions are made in whole MiB (at least the message), so messages that
// grow a little fit the region they had.
constexpr std::size_t kRegionGranule = std::size_t(1) << 20;

std::size_t regionSizeFor(std::size_t size) {
  if (size > SIZE_MAX - kRegionGranule)
    return size;
  std::size_t rounded = (size + kRegionGranule - 1) / kRegionGranule;
  return rounded * kRegionGranule;
}

} // namespace

ValueReply::~ValueReply() { m_buffer->shrink(RegionTransport::s_keepLimit); }

void ValueReply::release() {
  m_data = nullptr;
  m_size = 0;
  m_regionName.clear();
}

bool RegionTransport::place(const std::string &prefix, ValueWriter *message,
                            std::string &reference) {
  expire();
  if (message == nullptr || s_threshold == 0 || message->size() < s_threshold ||
      message->size() > SIZE_MAX)
    return false;
  std::size_t size = static_cast<std::size_t>(message->size());
  // Where the message starts: its largest piece (a vector's bytes, as a
  // rule) on a kRegionAlignment boundary.
  std::size_t largestAt = 0;
  std::size_t largestSize = 0;
  std::size_t at = 0;
  for (const ValueWriter::Piece &piece : message->pieces()) {
    if (piece.size > largestSize) {
      largestSize = piece.size;
      largestAt = at;
    }
    at += piece.size;
  }
  std::size_t offset =
      value::kRegionHeaderBytes +
      (value::kRegionAlignment - largestAt % value::kRegionAlignment) %
          value::kRegionAlignment;
  if (size > SIZE_MAX - offset)
    return false;
  std::size_t needed = offset + size;
  // The smaller of our two regions that fits and is free; a region arrays
  // of the child's lie in (it holds a lock on it) is theirs until they go.
  bool sentFree = m_sent.isOpen() && !m_sent.lockedElsewhere();
  bool spareFree = m_spare.isOpen() && !m_spare.lockedElsewhere();
  bool sentFits = sentFree && m_sent.size() >= needed;
  bool spareFits = spareFree && m_spare.size() >= needed;
  if (spareFits && (!sentFits || m_spare.size() < m_sent.size())) {
    std::swap(m_sent, m_spare);
    std::swap(m_filled, m_spareFilled);
  } else if (!sentFits) {
    // A new region takes the place of ours; a locked one is kept as the
    // spare instead of the spare there was (a locked spare goes, its pages
    // living on as long as the arrays in it do).
    if (m_sent.isOpen() && !sentFree) {
      m_spare = std::move(m_sent);
      m_spareFilled = m_filled;
    }
    m_sent.reset();
    platform::OsError ignored;
    // A region of the rounded size, or, when that is refused (a full
    // /dev/shm), one of the message's own.
    if (!m_sent.create(platform::newRegionName(), regionSizeFor(needed),
                       ignored) &&
        !m_sent.create(platform::newRegionName(), needed, ignored))
      return false;
  }
  // The one copy of the message: from where its pieces lie (R's vectors,
  // mostly) into the region. The child reads it before it replies, and we
  // send nothing more before the reply: it is done with the last message
  // whenever we fill the region again.
  bytes::storeU64(m_sent.data(), offset);
  unsigned char *into = m_sent.data() + offset;
  for (const ValueWriter::Piece &piece : message->pieces()) {
    std::memcpy(into, piece.data, piece.size);
    into += piece.size;
  }
  m_filled = std::chrono::steady_clock::now();
  reference = prefix;
  reference += static_cast<char>(value::kRegionMarker);
  bytes::appendText(reference, m_sent.name());
  bytes::appendU64(reference, size);
  return true;
}

void RegionTransport::expire() {
  if (!m_sent.isOpen() && !m_spare.isOpen() && !m_childMapping.isOpen())
    return;
  auto now = std::chrono::steady_clock::now();
  if (m_sent.isOpen() && now - m_filled >= s_idleLimit)
    m_sent.reset();
  if (m_spare.isOpen() && now - m_spareFilled >= s_idleLimit)
    m_spare.reset();
  if (m_childMapping.isOpen() && now - m_childMapped >= s_idleLimit)
    m_childMapping.reset();
}

void RegionTransport::settle() {
  if (m_sent.isOpen() && m_sent.size() > s_keepLimit)
    m_sent.reset();
}

void RegionTransport::dropSent() {
  m_sent.reset();
  m_spare.reset();
  m_childMapping.reset();
}

RegionTransport::Received RegionTransport::receive(ValueReply &reply,
                                                   bool message,
                                                   std::string &what,
                                                   platform::OsError &reason) {
  reply.release();
  // The buffer holds the payload and a zero byte.
  ValueBuffer &payload = reply.buffer();
  const unsigned char *field = payload.data();
  std::size_t length = payload.size() == 0 ? 0 : payload.size() - 1;
  if (!message || length == 0 || field[0] != value::kRegionMarker) {
    reply.m_data = field;
    reply.m_size = length;
    return Received::Message;
  }
  if (length < value::kRegionReferenceBytes) {
    what = "the reference is too short";
    return Received::Unusable;
  }
  std::uint64_t nameSize = bytes::loadU64(field + 1);
  if (nameSize > platform::kMaxRegionName ||
      length != value::kRegionReferenceBytes + nameSize) {
    what = "the reference is malformed";
    return Received::Unusable;
  }
  std::string name(reinterpret_cast<const char *>(field + value::kRegionNameAt),
                   static_cast<std::size_t>(nameSize));
  if (!platform::isRegionName(name)) {
    what = "the region's name is not one of ours";
    return Received::Unusable;
  }
  std::uint64_t messageSize =
      bytes::loadU64(field + value::kRegionNameAt + nameSize);
  if (messageSize == 0 || messageSize >= SIZE_MAX) {
    what = "the message's size is out of range";
    return Received::Unusable;
  }
  // The reference has been taken apart: the buffer is free for the message.
  if (!payload.prepare(static_cast<std::size_t>(messageSize)))
    return Received::NoMemory;
  // The name is remembered before the read: cleanup removes what the child
  // leaves, whatever became of the read.
  m_childRegion = name;
  std::size_t size = static_cast<std::size_t>(messageSize);
  if (!copyFromChild(name, payload.data(), size)) {
    // The exact path, which also tells how much the region holds: pread.
    std::size_t got = 0;
    if (!platform::copyRegion(name, payload.data(), size, got, reason)) {
      // What arrived is not left for anyone to take as part of a message.
      payload.prepare(0);
      what = name;
      if (!reason.isSet())
        what += " holds " + std::to_string(got) + " of the message's " +
                std::to_string(messageSize) + " bytes";
      return Received::Unusable;
    }
  }
  // A region too large to keep is the child's no longer once it is read:
  // its name goes now, and with it its memory.
  if (messageSize > s_keepLimit) {
    m_childMapping.reset();
    platform::removeRegion(name);
  }
  reply.m_data = payload.data();
  reply.m_size = static_cast<std::size_t>(messageSize);
  reply.m_regionName = name;
  return Received::Message;
}

bool RegionTransport::copyFromChild(const std::string &name,
                                    unsigned char *into, std::size_t size) {
  platform::OsError ignored;
  if (!m_childMapping.isOpen() || m_childMapping.name() != name ||
      m_childMapping.size() < size) {
    m_childMapping.reset();
    if (!m_childMapping.openWhole(name, size, ignored))
      return false;
  }
  // The size is checked first, so a region cut before the reference came
  // is seen as such; one cut during the copy stops it (copyFromMapping).
  std::size_t now = 0;
  if (!m_childMapping.currentSize(now) || now < size ||
      !platform::copyFromMapping(into, m_childMapping.data(), size)) {
    m_childMapping.reset();
    return false;
  }
  m_childMapped = std::chrono::steady_clock::now();
  return true;
}

void RegionTransport::forget() {
  m_childMapping.reset();
  m_spare.reset();
  m_sent.reset();
  m_childRegion.clear();
}

void RegionTransport::removeLeftovers(bool childHeld,
                                      platform::OsHandle child) {
  m_childMapping.reset();
  m_spare.reset();
  m_sent.reset();
  platform::removeRegion(m_childRegion);
  m_childRegion.clear();
  if (childHeld)
    platform::removeRegions(platform::regionPrefixOf(child));
}

} // namespace tarnvel
