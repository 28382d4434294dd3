#include "RegionTransport.h"

#include <algorithm>
#include <cstddef>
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
// Below this the guarded copy's set-up is not worth a span of its own.
std::size_t RegionTransport::s_deferFrom = std::size_t(64) << 10;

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

// Copies a message from a mapping of the child's region into a buffer,
// walking the value's layout as the reader will (ValueReader), so that the
// data of large fixed-size vectors where they are common (the value
// itself, an ARRAY's vector, DATE and plain columns of a DATAFRAME) can be
// left out and listed as spans. Every byte is read from the mapping once;
// each field the walk goes by is read from the copy. Where the layout is
// one it does not follow, or the message breaks the format, the rest is
// copied as it is: the reader finds what is wrong.
class LayoutCopy {
public:
  LayoutCopy(unsigned char *into, const unsigned char *from, std::size_t size,
             std::size_t deferFrom, std::vector<DeferredSpan> &spans)
      : m_into(into), m_from(from), m_size(size), m_deferFrom(deferFrom),
        m_spans(spans) {}

  // False when the mapping was cut during a copy.
  bool run() {
    std::uint8_t version = 0;
    if (u8(version) && version == value::kVersion)
      value();
    return !m_cut && copyTo(m_size);
  }

private:
  bool copyTo(std::size_t end) {
    if (end > m_done) {
      if (!platform::copyFromMapping(m_into + m_done, m_from + m_done,
                                     end - m_done)) {
        m_cut = true;
        return false;
      }
      m_done = end;
    }
    return true;
  }
  // The next `n` bytes, copied; false when the message is shorter.
  bool take(std::size_t n) {
    if (n > m_size - m_at || !copyTo(m_at + n))
      return false;
    m_at += n;
    return true;
  }
  bool u8(std::uint8_t &out) {
    if (!take(1))
      return false;
    out = m_into[m_at - 1];
    return true;
  }
  bool u32(std::uint32_t &out) {
    if (!take(4))
      return false;
    out = bytes::loadU32(m_into + m_at - 4);
    return true;
  }
  bool u64(std::uint64_t &out) {
    if (!take(8))
      return false;
    out = bytes::loadU64(m_into + m_at - 8);
    return true;
  }
  // `count` fields of `each` bytes, copied.
  bool fields(std::uint64_t count, std::size_t each) {
    return count <= (m_size - m_at) / each &&
           take(static_cast<std::size_t>(count) * each);
  }
  // The body of an atomic vector whose tag was `tag`.
  bool vectorBody(std::uint8_t tag) {
    std::uint64_t length = 0;
    if (!u64(length))
      return false;
    if (tag == value::kString) {
      std::uint64_t dataBytes = 0;
      if (!u64(dataBytes) || !fields(dataBytes, 1))
        return false;
    } else {
      std::size_t each = static_cast<std::size_t>(value::elementBytes(tag));
      if (length > (m_size - m_at) / each)
        return false;
      std::size_t dataBytes = static_cast<std::size_t>(length) * each;
      if (m_deferFrom != 0 && dataBytes >= m_deferFrom) {
        // Left in the region: nothing of it is read here.
        m_spans.push_back({m_at, dataBytes});
        m_at += dataBytes;
        m_done = m_at;
      } else if (!take(dataBytes)) {
        return false;
      }
    }
    if (tag == value::kRaw)
      return true;
    std::uint64_t naCount = 0;
    return u64(naCount) && fields(naCount, 8);
  }
  // A tag and, for an atomic vector or a DATE, its body.
  bool column(bool top) {
    std::uint8_t tag = 0;
    if (!u8(tag))
      return false;
    if (tag == value::kDate && (!u8(tag) || tag != value::kDouble))
      return false;
    if (value::isAtomic(tag))
      return vectorBody(tag);
    if (!top)
      return false;
    if (tag == value::kArray) {
      std::uint32_t count = 0;
      if (!u32(count) || !fields(count, 8) || !u8(tag) || !value::isAtomic(tag))
        return false;
      return vectorBody(tag);
    }
    if (tag == value::kDataFrame) {
      std::uint64_t columns = 0;
      std::uint64_t rows = 0;
      if (!u64(columns) || !u64(rows) || !u8(tag) || tag != value::kString ||
          !vectorBody(tag))
        return false;
      for (std::uint64_t i = 0; i < columns; ++i)
        if (!column(false))
          return false;
    }
    return false;
  }
  void value() { column(true); }

  unsigned char *m_into;
  const unsigned char *m_from;
  std::size_t m_size;
  std::size_t m_deferFrom;
  std::vector<DeferredSpan> &m_spans;
  // Where the walk is, and how much has been copied (never less).
  std::size_t m_at = 0;
  std::size_t m_done = 0;
  bool m_cut = false;
};

} // namespace

ValueReply::~ValueReply() { m_buffer->shrink(RegionTransport::s_keepLimit); }

void ValueReply::release() {
  m_data = nullptr;
  m_size = 0;
  m_regionName.clear();
  m_deferred.clear();
  m_mapping = nullptr;
  m_ownMapping.reset();
  m_source = nullptr;
  m_cut = false;
}

bool ValueReply::copyDeferred(unsigned char *into, const unsigned char *at,
                              std::size_t size) {
  if (m_source == nullptr || m_mapping == nullptr || !m_mapping->isOpen() ||
      at < m_data || at - m_data > static_cast<std::ptrdiff_t>(m_size))
    return false;
  std::size_t offset = static_cast<std::size_t>(at - m_data);
  auto span = std::lower_bound(
      m_deferred.begin(), m_deferred.end(), offset,
      [](const DeferredSpan &s, std::size_t value) { return s.at < value; });
  if (span == m_deferred.end() || span->at != offset || span->size != size)
    return false;
  if (size == 0 || platform::copyFromMapping(into, m_source + offset, size))
    return true;
  m_cut = true;
  m_mapping->reset();
  m_mapping = nullptr;
  m_source = nullptr;
  return false;
}

bool RegionTransport::place(const std::string &prefix, ValueWriter *message,
                            std::string &reference) {
  expire();
  // The least the message can be: the NA lists it has yet to make are
  // made as it is copied into the region (ValueWriter::copyInto).
  if (message == nullptr || s_threshold == 0 ||
      message->leastSize() < s_threshold || message->leastSize() > SIZE_MAX)
    return false;
  // Where the message starts: its largest piece (a vector's bytes, as a
  // rule) on a kRegionAlignment boundary.
  std::uint64_t largestAt = message->largestRunAt();
  std::size_t offset =
      value::kRegionHeaderBytes +
      static_cast<std::size_t>(
          (value::kRegionAlignment - largestAt % value::kRegionAlignment) %
          value::kRegionAlignment);
  std::uint64_t least = message->leastSize();
  if (least > SIZE_MAX - offset)
    return false;
  // The one copy of the message: from where its pieces lie (R's vectors,
  // mostly) into the region. The child reads it before it replies, and we
  // send nothing more before the reply: it is done with the last message
  // whenever we fill the region again. A message whose lists made it longer
  // than its region is placed again, in a region of its whole size.
  platform::SharedRegion &sent = m_kept[0].region;
  if (!holdRegion(offset + static_cast<std::size_t>(least)))
    return false;
  if (!message->copyInto(sent.data() + offset, sent.size() - offset)) {
    std::uint64_t size = message->size();
    if (size > SIZE_MAX - offset ||
        !holdRegion(offset + static_cast<std::size_t>(size)) ||
        !message->copyInto(sent.data() + offset, sent.size() - offset))
      return false;
  }
  bytes::storeU64(sent.data(), offset);
  m_kept[0].filled = std::chrono::steady_clock::now();
  reference = prefix;
  reference += static_cast<char>(value::kRegionMarker);
  bytes::appendText(reference, sent.name());
  bytes::appendU64(reference, message->size());
  return true;
}

bool RegionTransport::holdRegion(std::size_t needed) {
  // A region arrays of the child's lie in (it holds a lock on it) is
  // theirs until they go.
  std::size_t best = kKeptRegions;
  std::size_t empty = kKeptRegions;
  std::size_t locked = kKeptRegions;
  std::size_t idle = kKeptRegions;
  for (std::size_t i = 0; i < kKeptRegions; ++i) {
    const platform::SharedRegion &region = m_kept[i].region;
    if (!region.isOpen()) {
      if (empty == kKeptRegions)
        empty = i;
    } else if (region.lockedElsewhere()) {
      if (locked == kKeptRegions || m_kept[i].filled < m_kept[locked].filled)
        locked = i;
    } else if (region.size() >= needed) {
      if (best == kKeptRegions || region.size() < m_kept[best].region.size())
        best = i;
    } else if (idle == kKeptRegions) {
      idle = i;
    }
  }
  // More than twice the message, and an array made from it would be copied.
  bool snug = best != kKeptRegions &&
              m_kept[best].region.size() / 2 <= regionSizeFor(needed);
  std::size_t chosen = best;
  if (best == kKeptRegions || (!snug && empty != kKeptRegions)) {
    // A new region, in an empty place, else in that of a free region too
    // small, else of the locked one filled longest ago.
    chosen = empty != kKeptRegions  ? empty
             : idle != kKeptRegions ? idle
                                    : locked;
    platform::SharedRegion &region = m_kept[chosen].region;
    region.reset();
    platform::OsError ignored;
    // A region of the rounded size, or, when that is refused (a full
    // /dev/shm), one of the message's own.
    if (!region.create(platform::newRegionName(), regionSizeFor(needed),
                       ignored) &&
        !region.create(platform::newRegionName(), needed, ignored))
      return false;
  }
  if (chosen != 0)
    std::swap(m_kept[0], m_kept[chosen]);
  return true;
}

void RegionTransport::expire() {
  auto now = std::chrono::steady_clock::now();
  for (Kept &kept : m_kept)
    if (kept.region.isOpen() && now - kept.filled >= s_idleLimit)
      kept.region.reset();
  if (m_childMapping.isOpen() && now - m_childMapped >= s_idleLimit)
    m_childMapping.reset();
}

void RegionTransport::settle() {
  platform::SharedRegion &sent = m_kept[0].region;
  if (sent.isOpen() && sent.size() > s_keepLimit)
    sent.reset();
}

void RegionTransport::dropOurs() {
  for (Kept &kept : m_kept)
    kept.region.reset();
}

void RegionTransport::dropSent() {
  dropOurs();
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
  std::vector<DeferredSpan> *spans =
      reply.m_mayDefer && s_deferFrom != 0 ? &reply.m_deferred : nullptr;
  if (!copyFromChild(name, payload.data(), size, spans)) {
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
  // its name goes now, and with it its memory (once the reply is done with
  // what it left there).
  if (!reply.m_deferred.empty()) {
    reply.m_source = m_childMapping.data();
    reply.m_mapping = &m_childMapping;
    if (messageSize > s_keepLimit) {
      reply.m_ownMapping = std::move(m_childMapping);
      reply.m_mapping = &reply.m_ownMapping;
    }
  }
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
                                    unsigned char *into, std::size_t size,
                                    std::vector<DeferredSpan> *deferred) {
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
  bool copied = false;
  if (m_childMapping.currentSize(now) && now >= size) {
    if (deferred == nullptr) {
      copied = platform::copyFromMapping(into, m_childMapping.data(), size);
    } else {
      copied =
          LayoutCopy(into, m_childMapping.data(), size, s_deferFrom, *deferred)
              .run();
      if (!copied)
        deferred->clear();
    }
  }
  if (!copied) {
    m_childMapping.reset();
    return false;
  }
  m_childMapped = std::chrono::steady_clock::now();
  return true;
}

void RegionTransport::forget() {
  m_childMapping.reset();
  dropOurs();
  m_childRegion.clear();
}

void RegionTransport::removeLeftovers(bool childHeld,
                                      platform::OsHandle child) {
  m_childMapping.reset();
  dropOurs();
  platform::removeRegion(m_childRegion);
  m_childRegion.clear();
  if (childHeld)
    platform::removeRegions(platform::regionPrefixOf(child));
}

} // namespace tarnvel
