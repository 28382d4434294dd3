// Code and names of 2^31 bytes cannot be framed: they are refused before
// anything is written. One byte less still goes through whole.
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "FakeChildTest.h"
#include "controller/ErrorTexts.h"

using namespace std::string_literals;
using namespace tarnvel;
using namespace tarnvel::test;

namespace {

constexpr std::size_t kTwoGiB = std::size_t(1) << 31;

// A string of `size` bytes 'x' with room for one more, or none when memory
// runs short.
bool makeHuge(std::string &out, std::size_t size) {
  try {
    out.reserve(kTwoGiB);
    out.assign(size, 'x');
    return true;
  } catch (const std::bad_alloc &) {
    out = std::string();
    return false;
  }
}

TEST_F(FakeChildTest, TwoGibibyteCodeAndNameAreRefusedUnsent) {
  std::string huge;
  if (!makeHuge(huge, kTwoGiB))
    GTEST_SKIP() << "no memory for a 2 GiB string";
  writeScript("greet\nexpect\nsend 0,0\\n\nexpect\nsend 0,3\\nyes\nwait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();

  EXPECT_FALSE(controller->exec(huge));
  EXPECT_EQ(controller->lastError(), text::kCodeTooLong);
  EXPECT_EQ(controller->lastFailure().kind, FailureKind::Limit);
  ValueBuffer buffer;
  ASSERT_TRUE(buffer.prepare(4));
  std::memcpy(buffer.data(), "keep", 4);
  EXPECT_FALSE(controller->getVariable(huge, buffer));
  EXPECT_EQ(controller->lastError(), text::kNameTooLong);
  EXPECT_EQ(controller->lastFailure().kind, FailureKind::Limit);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.data()), buffer.size()),
            "keep\0"s);

  // Nothing reached the child: the next two requests are the first it sees.
  EXPECT_TRUE(controller->exec("ok")) << controller->lastError();
  EXPECT_TRUE(controller->getVariable("v", buffer)) << controller->lastError();
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.data())), "yes");
  EXPECT_EQ(recorded(), "1,2\nok2,1\nv");
}

TEST_F(FakeChildTest, LargestFramableCodeAndNameAreSentWhole) {
  std::string huge;
  if (!makeHuge(huge, kTwoGiB - 1))
    GTEST_SKIP() << "no memory for a 2 GiB string";
  huge.back() = 'z';
  writeScript("alarm 280\ngreet\nexpect-skim\nsend 0,0\\n\n"
              "expect-skim\nsend 0,0\\n\nwait-eof\n");
  auto controller = makeController();
  EXPECT_TRUE(controller->exec(huge)) << controller->lastError();
  ValueBuffer buffer;
  EXPECT_TRUE(controller->getVariable(huge, buffer)) << controller->lastError();
  EXPECT_EQ(recorded(), "1,2147483647\n[2147483647 bytes 120..122]"
                        "2,2147483647\n[2147483647 bytes 120..122]");
}

} // namespace
