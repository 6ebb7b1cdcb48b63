#include "app/core/filestore.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/core/datafile.h"
#include "app/core/datafile_test_util.h"
#include "platform/bytes/bytes.h"
#include "platform/fs/file.h"

namespace {

using namespace datafile_testing;
namespace fs = platform::fs;

class FileStore : public DataFileTest {};

// A header copy of `size` bytes whose first field is its size.
std::vector<uint8_t> header_of(uint16_t size, uint8_t fill) {
  std::vector<uint8_t> h(size, fill);
  platform::bytes::put_u16(h.data(), size);
  return h;
}

TEST_F(FileStore, OneEntryPerBlockWrittenInArrivalOrder) {
  const std::vector<uint8_t> first(100, 0x33), second(100, 0x44), again(100, 0x3A);
  const std::vector<uint8_t> h1 = header_of(1684, 1), h2 = header_of(1684, 2), h3 = header_of(1684, 3);
  ASSERT_TRUE(filestore_put(first.data(), 100, h1.data(), h1.size(), 3, 100));
  ASSERT_TRUE(filestore_put(second.data(), 100, h2.data(), h2.size(), 4, 100));
  ASSERT_TRUE(filestore_put(again.data(), 100, h3.data(), h3.size(), 3, 100));
  const std::vector<filestore_entry> e = filestore_entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].block_index, 3);
  EXPECT_EQ(e[0].data, again);
  EXPECT_EQ(e[1].block_index, 4);

  // The blocks at header size + index x length, then each entry's header:
  // the last header written is that of the last entry (block 4).
  fs::file f = fs::file::open(path("q.dqx"), fs::access::read_write, fs::share::none, fs::disposition::create_always);
  ASSERT_TRUE(f.is_open());
  ASSERT_TRUE(filestore_flush(f));
  f.close();
  EXPECT_TRUE(filestore_is_empty());
  const std::vector<uint8_t> b = file_bytes(path("q.dqx"));
  ASSERT_EQ(b.size(), 1684u + 5 * 100);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 1684 + 300, b.begin() + 1684 + 400), again);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 1684 + 400, b.end()), second);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 2, b.begin() + 1684), std::vector<uint8_t>(h2.begin() + 2, h2.end()));

  // An empty queue writes nothing.
  fs::file g = fs::file::open(path("q.dqx"), fs::access::read_write, fs::share::none, fs::disposition::open_existing);
  ASSERT_TRUE(filestore_flush(g));
  g.close();
  EXPECT_EQ(file_bytes(path("q.dqx")), b);
}

TEST_F(FileStore, AFailedFlushKeepsTheEntries) {
  const std::vector<uint8_t> block(64, 7), h = header_of(1684, 9);
  ASSERT_TRUE(filestore_put(block.data(), 64, h.data(), h.size(), 0, 64));
  ASSERT_TRUE(filestore_put(block.data(), 64, h.data(), h.size(), 1, 64));
  fs::file f = fs::file::open(path("full.dqx"), fs::access::read_write, fs::share::none, fs::disposition::create_always);
  platform::fs::set_io_fault_hook([](const char* op, const std::string&) { return std::string(op) == "write" ? ENOSPC : 0; });
  EXPECT_FALSE(filestore_flush(f));
  EXPECT_EQ(filestore_count(), 2u);
  platform::fs::set_io_fault_hook({});
  EXPECT_TRUE(filestore_flush(f));
  EXPECT_TRUE(filestore_is_empty());
}

// Another handle holds the file without sharing (a second copy of the
// program viewing it): the block moves go to the queue, nothing is shown,
// and the next write that opens the file writes them, in order.
TEST_F(FileStore, BlocksOfABusyFileWaitInTheQueueAndReachTheFile) {
  define("A", "V");
  create_file("busy.dqx");
  put_samples(0, 100);
  {
    fs::file holder =
        fs::file::open(path("busy.dqx"), fs::access::read, fs::share::none, fs::disposition::open_existing);
    ASSERT_TRUE(holder.is_open());
    put_samples(100, 2048 * 3 + 10);  // three block moves while busy
    EXPECT_EQ(filestore_count(), 3u);
    EXPECT_TRUE(box_texts().empty());
    // Readers see the queued blocks in their latest state meanwhile.
    expect_samples(2048 * 3 + 10);
    EXPECT_FALSE(datafile_periodic_save());  // queues the write block too
    EXPECT_EQ(filestore_count(), 4u);
  }
  put_samples(2048 * 3 + 10, 2048 * 5);  // the next block move finds the file free
  EXPECT_TRUE(filestore_is_empty());
  ASSERT_TRUE(datafile_finish(1));
  ASSERT_TRUE(datafile_open(path("busy.dqx").c_str())) << datafile_open_error();
  EXPECT_EQ(datafile_hdr.samples_held, 2048u * 5);
  expect_samples(2048 * 5);
}

// The file opens but will not take the writes (a full disk): the user is
// told, the block waits in the queue, and it reaches the file once the
// disk takes writes again.
TEST_F(FileStore, AWriteThatFailsIsReportedAndKept) {
  define("A", "V");
  create_file("nospace.dqx");
  put_samples(0, 2000);
  const std::string name = path("nospace.dqx");
  platform::fs::set_io_fault_hook([name](const char* op, const std::string& p) {
    return std::string(op) == "write" && p == name ? ENOSPC : 0;
  });
  put_samples(2000, 2100);  // moves into block 1
  EXPECT_EQ(count_boxes("Unable to write file"), 1);
  EXPECT_EQ(filestore_count(), 1u);
  EXPECT_FALSE(datafile_finish(1));
  EXPECT_EQ(filestore_count(), 1u);
  platform::fs::set_io_fault_hook({});
  ASSERT_TRUE(datafile_finish(1));
  EXPECT_TRUE(filestore_is_empty());
  ASSERT_TRUE(datafile_open(name.c_str())) << datafile_open_error();
  EXPECT_EQ(datafile_hdr.samples_held, 2100u);
  expect_samples(2100);
}

}  // namespace
