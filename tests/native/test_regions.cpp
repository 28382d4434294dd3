// SharedRegion and region names: what the creator and a reader see, names
// refused before anything is opened, and names removed on every path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <filesystem>
#endif

#include "platform/Platform.h"

using namespace tarnvel::platform;

namespace {

// True when a region of that name can still be opened.
bool regionExists(const std::string &name) {
  SharedRegion probe;
  OsError error;
  return probe.open(name, 1, error);
}

TEST(SharedRegionTest, ReaderSeesTheCreatorsBytesAndTheCreatorRemovesTheName) {
  std::string name = newRegionName();
  SharedRegion writer;
  OsError error;
  ASSERT_TRUE(writer.create(name, 100000, error)) << error.describe();
  ASSERT_EQ(writer.size(), 100000u);
  for (std::size_t i = 0; i < writer.size(); ++i)
    writer.data()[i] = static_cast<unsigned char>(i % 251);

  // The name is taken while it exists.
  SharedRegion twin;
  EXPECT_FALSE(twin.create(name, 10, error));
  EXPECT_FALSE(twin.isOpen());

  SharedRegion reader;
  ASSERT_TRUE(reader.open(name, 99999, error)) << error.describe();
  EXPECT_EQ(reader.size(), 99999u);
  EXPECT_EQ(std::memcmp(reader.data(), writer.data(), 99999), 0);
  // The creator fills it again; a reader opening it anew sees the new bytes.
  reader.reset();
  writer.data()[7] = 0xAB;
  ASSERT_TRUE(reader.open(name, 8, error)) << error.describe();
  EXPECT_EQ(reader.data()[7], 0xAB);
  writer.reset();
  // A reader's mapping outlives the name (on Windows the name lives as
  // long as any handle of the mapping does).
  EXPECT_EQ(reader.data()[0], 0);
#ifndef _WIN32
  EXPECT_FALSE(regionExists(name));
#endif
  reader.reset();
  EXPECT_FALSE(reader.isOpen());
  EXPECT_FALSE(regionExists(name));
}

#ifndef _WIN32
// Regions hold values of the user's: only the owner may open them (the
// umask cannot widen that, only narrow it).
TEST(SharedRegionTest, CreatorsRegionIsForItsOwnerOnly) {
  std::string name = newRegionName();
  SharedRegion writer;
  OsError error;
  ASSERT_TRUE(writer.create(name, 4096, error)) << error.describe();
  int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct stat info;
  ASSERT_EQ(fstat(fd, &info), 0);
  close(fd);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// copyRegion reads a region's bytes without mapping it: all of them, or,
// from a region that holds fewer than asked (shrunk by its creator, say),
// what it holds and false with no system error; a missing region is a
// system error.
TEST(SharedRegionTest, CopyRegionReadsWhatTheRegionHoldsAndNoMore) {
  std::string name = newRegionName();
  SharedRegion writer;
  OsError error;
  ASSERT_TRUE(writer.create(name, 5000, error)) << error.describe();
  for (std::size_t i = 0; i < writer.size(); ++i)
    writer.data()[i] = static_cast<unsigned char>(i % 251);
  std::string copy(5000, '\0');
  unsigned char *into = reinterpret_cast<unsigned char *>(&copy[0]);
  std::size_t got = 0;
  ASSERT_TRUE(copyRegion(name, into, 5000, got, error)) << error.describe();
  EXPECT_EQ(got, 5000u);
  EXPECT_EQ(std::memcmp(into, writer.data(), 5000), 0);

  int fd = shm_open(("/" + name).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1200), 0);
  close(fd);
  error.clear();
  EXPECT_FALSE(copyRegion(name, into, 5000, got, error));
  EXPECT_EQ(got, 1200u);
  EXPECT_FALSE(error.isSet()) << error.describe();

  writer.reset();
  EXPECT_FALSE(copyRegion(name, into, 10, got, error));
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(error.isSet());
}
// A kept mapping of another side's region: openWhole maps all of it, the
// copy out of it takes what is there, and a region cut meanwhile stops the
// copy with false instead of SIGBUS; a region that lost its name, or was
// cut, says so through currentSize.
TEST(SharedRegionTest, CopyFromAKeptMappingSurvivesTheRegionBeingCut) {
  std::string name = newRegionName();
  SharedRegion writer;
  OsError error;
  const std::size_t size = 5 * 4096;
  ASSERT_TRUE(writer.create(name, size, error)) << error.describe();
  for (std::size_t i = 0; i < size; ++i)
    writer.data()[i] = static_cast<unsigned char>(i % 251);

  SharedRegion kept;
  ASSERT_TRUE(kept.openWhole(name, 100, error)) << error.describe();
  EXPECT_EQ(kept.size(), size);
  std::size_t now = 0;
  ASSERT_TRUE(kept.currentSize(now));
  EXPECT_EQ(now, size);
  std::string copy(size, '\0');
  unsigned char *into = reinterpret_cast<unsigned char *>(&copy[0]);
  ASSERT_TRUE(copyFromMapping(into, kept.data(), size));
  EXPECT_EQ(std::memcmp(into, writer.data(), size), 0);

  int fd = shm_open(("/" + name).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  close(fd);
  ASSERT_TRUE(kept.currentSize(now));
  EXPECT_EQ(now, 4096u);
  // The pages past the cut are gone from every mapping of the region.
  EXPECT_FALSE(copyFromMapping(into, kept.data(), size));
  // What is left can still be copied, and copying goes on working.
  EXPECT_TRUE(copyFromMapping(into, kept.data(), 4096));
  EXPECT_FALSE(copyFromMapping(into, kept.data() + 4096, 10));
  EXPECT_TRUE(copyFromMapping(into, kept.data(), 10));

  writer.reset(); // removes the name
  EXPECT_FALSE(kept.currentSize(now));
  EXPECT_FALSE(kept.openWhole(name, 1, error));
}

#endif

TEST(SharedRegionTest, CreatorRemovesANameNobodyOpened) {
  std::string name = newRegionName();
  {
    SharedRegion writer;
    OsError error;
    ASSERT_TRUE(writer.create(name, 4096, error)) << error.describe();
    SharedRegion moved(std::move(writer)); // the owner moves, the duty too
    EXPECT_FALSE(writer.isOpen());
    EXPECT_TRUE(moved.isOpen());
  }
  EXPECT_FALSE(regionExists(name));
}

TEST(SharedRegionTest, OpenRefusesARegionSmallerThanAsked) {
  std::string name = newRegionName();
  SharedRegion writer;
  OsError error;
  ASSERT_TRUE(writer.create(name, 100, error));
  SharedRegion reader;
  EXPECT_FALSE(reader.open(name, 1 << 24, error));
  EXPECT_TRUE(error.isSet());
  EXPECT_FALSE(reader.isOpen());
}

TEST(SharedRegionTest, NamesOfTheWrongFormAreRefusedOnBothSides) {
  const std::string refused[] = {
      "",
      "tarnvel-",
      "other-1-2",
      "tarnvel-1/../x",
      "tarnvel-1-ABC",
      "tarnvel-1 2",
      std::string("tarnvel-1\0", 10),
      "tarnvel-" + std::string(60, '1'),
  };
  for (const std::string &name : refused) {
    EXPECT_FALSE(isRegionName(name)) << name;
    SharedRegion region;
    OsError error;
    EXPECT_FALSE(region.create(name, 10, error)) << name;
    EXPECT_FALSE(region.open(name, 10, error)) << name;
  }
  std::string a = newRegionName();
  std::string b = newRegionName();
  EXPECT_NE(a, b);
  EXPECT_TRUE(isRegionName(a)) << a;
  EXPECT_EQ(a.rfind(regionPrefixOf(currentProcessId()), 0), 0u) << a;
  // macOS takes names of at most 31 bytes, the leading '/' included.
  EXPECT_LE(a.size() + 1, 31u);
  SharedRegion empty;
  OsError error;
  EXPECT_FALSE(empty.create(a, 0, error));
}

#ifndef _WIN32
// A forked copy that lets go of an inherited region leaves its name to the
// creator (R's parallel package forks with regions held).
TEST(SharedRegionTest, ForkedCopyLeavesTheCreatorsName) {
  std::string name = newRegionName();
  SharedRegion writer;
  OsError error;
  ASSERT_TRUE(writer.create(name, 4096, error)) << error.describe();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    writer.reset();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(regionExists(name));
  writer.reset();
  EXPECT_FALSE(regionExists(name));
}
#endif

#ifdef __linux__
// What a killed child leaves: removed by its prefix, and only that.
TEST(SharedRegionTest, RemoveRegionsTakesExactlyOneProcesssNames) {
  const std::string gone[] = {"tarnvel-99999991-1-00000001",
                              "tarnvel-99999991-2-00000002"};
  const std::string kept = "tarnvel-999999912-1-00000003"; // same digits
  for (const std::string &name : {gone[0], gone[1], kept}) {
    // Made as a creator makes it and left behind, as a killed one leaves it.
    int fd = shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }
  removeRegions(regionPrefixOf(99999991));
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + gone[0]));
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + gone[1]));
  EXPECT_TRUE(std::filesystem::exists("/dev/shm/" + kept));
  shm_unlink(("/" + kept).c_str());
}
#endif

} // namespace
