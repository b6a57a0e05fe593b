// Every test starts with free drive tables. The writer and reader tables
// are process-wide; a test that fails or stops half-way (an ASSERT, a
// thrown exception) may leave an entry reserved or writing, and the next
// test in the same program (in any order, --gtest_shuffle included) would
// then find no free writer. The listener frees every entry before each
// test, as a fresh process would have them.
#include <gtest/gtest.h>

#include "burn/DriveTable.h"

namespace vel::test {
namespace {

void freeAll(DriveTable& table) {
  for (int i = 0; i < DriveTable::kEntries; i++) {
    table.release(i);
    table[i].percent = 0;
    table[i].deadline = 0;
  }
}

class DriveTableReset : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    freeAll(writerTable);
    freeAll(readerTable);
  }
};

struct Registration {
  Registration() { ::testing::UnitTest::GetInstance()->listeners().Append(new DriveTableReset); }
};

const Registration registration;

}  // namespace
}  // namespace vel::test
