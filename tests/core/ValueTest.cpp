// Value objects and exceptions.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/Boolean.h"
#include "core/Exception.h"
#include "core/Integer.h"
#include "core/String.h"

namespace vel {
namespace {

TEST(ValueTest, InstanceOfNamesOwnClassAndObjectOnly) {
  Integer i(-5);
  Boolean b(false);
  EXPECT_TRUE(i.instanceOf("Integer"));
  EXPECT_TRUE(i.instanceOf("Object"));
  EXPECT_FALSE(i.instanceOf("Boolean"));
  EXPECT_TRUE(b.instanceOf("Boolean"));
  EXPECT_TRUE(b.instanceOf("Object"));
  EXPECT_FALSE(b.instanceOf("String"));
}

TEST(ValueTest, ToStringGivesHeapCopies) {
  Integer i(-5);
  Boolean f(false);
  Boolean t(true);
  // Each toString result is a new String that the caller owns, so the pointers must be deleted
  // here.
  std::unique_ptr<String> si(i.toString()), sf(f.toString()), st(t.toString());
  EXPECT_STREQ("-5", si->c_str());
  EXPECT_STREQ("false", sf->c_str());
  EXPECT_STREQ("true", st->c_str());
}

TEST(ExceptionTest, FormatIsCutAt4095Characters) {
  std::string longText(5000, 'x');
  std::unique_ptr<Exception> e(new Exception("%s", longText.c_str()));
  // Text that is too long is shortened without an error: of 5000 characters the first 4095 stay.
  EXPECT_EQ(4095, e->getMessage().length());
}

TEST(ExceptionTest, ChainMessageIsCopiedAndReleased) {
  long before = StringBuffer::existing();
  {
    // The chain builds one temporary String, which the exception copies and then releases. An
    // equal buffer count after the block shows that neither the temporary nor the copy is left.
    std::unique_ptr<Exception> e(new Exception(String::empty + "cannot bind socket to port " + 12411));
    EXPECT_STREQ("cannot bind socket to port 12411", e->what());
  }
  EXPECT_EQ(before, StringBuffer::existing());
}

TEST(ExceptionTest, SetDetailReturnsItselfAndKeepsMessage) {
  std::unique_ptr<Exception> e(new Exception("spoolDir does not exist"));
  // Returns the object it was called on, so the call can follow new directly in a throw. The
  // pointer is no second owner; e alone deletes the exception.
  Exception* same = e->setDetail("Try one of <ul><li>%s</li></ul>", "mkdir");
  EXPECT_EQ(e.get(), same);
  EXPECT_STREQ("spoolDir does not exist", e->what());
  EXPECT_STREQ("Try one of <ul><li>mkdir</li></ul>", e->getDetail().c_str());
}

}  // namespace
}  // namespace vel
