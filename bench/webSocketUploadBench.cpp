// Uploads through the WebSocket switch beside Velclient on the plain
// protocol, in the same run against one Velserver started for it: a large
// file (default 1024 MB) and a folder of small files (default 10,000 of
// 8 KB). The WebSocket side is a small client with the browser page's
// framing: the protocol's bytes in masked binary messages of 256 KB (a
// random key, XORed here), a window of 256 unanswered commands, every
// reply matched. The baseline is Velclient's own Uploader. Each figure is
// the median of the runs; the goal is a ratio of at least 0.8.
//
//   webSocketUploadBench [bigMB [files [KB [runs]]]]   defaults: 1024 10000 8 3
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Connection.h"
#include "RawBaseline.h"
#include "UploadPlan.h"
#include "Uploader.h"
#include "core/WebSocketFrames.h"

namespace {

using namespace vel::bench;
namespace client = vel::client;

// The message buffer, the file reads and the test pattern share this size, and main's count of
// four writes per MB depends on it being a quarter of a MB.
constexpr size_t kMessage = 256 * 1024;
constexpr size_t kWindow = 256;

// The WebSocket client: handshake, masked frames out, replies in.
class SocketClient {
 public:
  // out_ gets its full size here and never grows; used_ says how much of it is filled.
  explicit SocketClient(int port) : s_(connectTo(port, true)), mask_{}, out_(kMessage) {
    std::mt19937 random(std::random_device{}());
    for (unsigned char& m : mask_) m = static_cast<unsigned char>(random());
    std::string head = "GET /Quillon/velp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!sendAll(s_, head.data(), head.size())) fail("handshake not sent");
    while (in_.find("\r\n\r\n") == std::string::npos) fill();
    if (in_.compare(0, 12, "HTTP/1.1 101") != 0) fail("no switch: " + in_.substr(0, 40));
    // Only the head is removed, because the read that completed it may already have brought in the
    // first frame.
    in_.erase(0, in_.find("\r\n\r\n") + 4);
    // The server speaks first here: no command has been sent, so this reply is taken while
    // pending_ is still 0.
    if (!reply().ok) fail("not admitted");
  }
  ~SocketClient() { close(s_); }

  struct Reply {
    bool ok;
    std::string text;
  };

  // Queues bytes; full messages leave at once.
  void append(const char* bytes, size_t count) {
    // used_ is below kMessage on entry, so each pass takes at least one byte. With used_ at
    // 262,100 and 100 bytes to add, 44 fill the message, it is flushed, and 56 start the next.
    while (count > 0) {
      size_t take = std::min(count, kMessage - used_);
      memcpy(out_.data() + used_, bytes, take);
      used_ += take;
      bytes += take;
      count -= take;
      if (used_ == kMessage) flush();
    }
  }
  // Counts one expected final reply. File contents go through append() instead, since they get no
  // reply of their own. Nothing is sent until the message fills or reply() flushes it.
  void line(const std::string& text) {
    append(text.data(), text.size());
    append("\n", 1);
    pending_++;
  }
  void flush() {
    if (used_ == 0) return;
    uint64_t wide;
    unsigned char twice[8];
    // The four key bytes are laid out twice so that eight bytes can be XORed at once; as 8 is a
    // multiple of 4, each word starts again at mask_[0]. Copying with memcpy keeps this
    // independent of byte order and alignment.
    for (int i = 0; i < 8; i++) twice[i] = mask_[i % 4];
    memcpy(&wide, twice, 8);
    size_t i = 0;
    for (; i + 8 <= used_; i += 8) {
      uint64_t word;
      memcpy(&word, out_.data() + i, 8);
      word ^= wide;
      memcpy(out_.data() + i, &word, 8);
    }
    // The tail of fewer than eight bytes: with 13 bytes queued, bytes 8 to 12 are done here.
    for (; i < used_; i++) out_[i] = static_cast<char>(out_[i] ^ mask_[i % 4]);
    std::string head = vel::webSocketFrameHeader(vel::WebSocketFrameReader::kBinary, used_);
    // Sets the mask bit beside the length; the key must then follow the length directly, ahead of
    // the payload.
    head[1] = static_cast<char>(head[1] | 0x80);
    head.append(reinterpret_cast<char*>(mask_), 4);
    struct iovec parts[2] = {{head.data(), head.size()}, {out_.data(), used_}};
    size_t left = head.size() + used_;
    while (left > 0) {
      ssize_t n = writev(s_, parts, 2);
      if (n <= 0) fail("send failed");
      left -= static_cast<size_t>(n);
      // writev may send only part, so both pieces advance by what went out. For a full message the
      // header is 14 bytes: if 1000 were sent, 14 use up the header and 986 move the payload on.
      for (struct iovec& p : parts) {
        size_t d = std::min(p.iov_len, static_cast<size_t>(n));
        p.iov_base = static_cast<char*>(p.iov_base) + d;
        p.iov_len -= d;
        n -= static_cast<ssize_t>(d);
      }
    }
    used_ = 0;
  }
  // The next final reply.
  Reply reply() {
    // Commands still queued must leave first, or the wait below could be for a reply to something
    // the server has not received.
    flush();
    for (;;) {
      // Lines are independent of frames: one reply may span several, and one frame may hold
      // several replies.
      size_t end;
      while ((end = data_.find('\n')) == std::string::npos) frame();
      std::string text = data_.substr(0, end);
      data_.erase(0, end + 1);
      // Lines with any other beginning are skipped and do not count against pending_.
      if (text.rfind("OK", 0) == 0 || text.rfind("ERR", 0) == 0) {
        if (pending_ > 0) pending_--;
        return {text[0] == 'O', text};
      }
    }
  }
  // The reply belongs to this command only if no earlier one is still pending.
  Reply command(const std::string& text) {
    line(text);
    return reply();
  }
  size_t pending() const { return pending_; }

 private:
  void fill() {
    char piece[65536];
    ssize_t n = read(s_, piece, sizeof piece);
    if (n <= 0) fail("the server closed the connection");
    in_.append(piece, static_cast<size_t>(n));
  }
  // One server frame into data_.
  void frame() {
    while (in_.size() < 2) fill();
    // The low seven bits are the length itself up to 125; 126 means that two length bytes follow,
    // 127 eight, highest first. Bytes 1 and 0 after a 126 give 256, and the payload then starts at
    // offset 4.
    size_t length = static_cast<unsigned char>(in_[1]) & 0x7F, at = 2;
    if (length >= 126) {
      size_t width = length == 126 ? 2 : 8;
      while (in_.size() < 2 + width) fill();
      length = 0;
      for (size_t i = 0; i < width; i++) length = (length << 8) | static_cast<unsigned char>(in_[2 + i]);
      at += width;
    }
    while (in_.size() < at + length) fill();
    int opcode = in_[0] & 0x0F;
    if (opcode == 8) fail("closed by the server");
    // Payloads of other frame types are dropped, though their bytes are still consumed below.
    if (opcode == 2) data_.append(in_, at, length);
    in_.erase(0, at + length);
  }

  int s_;
  unsigned char mask_[4];
  std::vector<char> out_;
  size_t used_ = 0;
  size_t pending_ = 0;
  // Raw bytes from the socket, not yet split into frames.
  std::string in_;
  // Payload of binary frames, not yet split into lines.
  std::string data_;
};

std::string octal(unsigned mode) {
  char text[16];
  snprintf(text, sizeof text, "%o", mode);
  return text;
}

double socketUpload(int port, const std::string& path, int round) {
  SocketClient c(port);
  if (!c.command("newSession").ok) fail("newSession failed");
  // Timed as in clientUpload: listing the items counts, opening and closing the session does not.
  Clock::time_point start = Clock::now();
  std::vector<client::UploadItem> items = client::dataItems({path}, nullptr);
  std::vector<char> piece(kMessage);
  for (const client::UploadItem& item : items) {
    std::string name = client::encodeArgument(item.name, client::NameEncoding::kUtf8);
    std::string times = octal(item.mode) + " " + std::to_string(item.time);
    if (item.kind == client::UploadItem::Kind::kDirectory) {
      c.line("mkdir " + name + " " + times);
    } else {
      c.line("putFile " + name + " " + std::to_string(item.size) + " " + times);
      int file = open(item.source.c_str(), O_RDONLY | O_CLOEXEC);
      // Exactly the announced size must follow the command line, so a file that ends early stops
      // the run. An empty file sends the line alone.
      for (uint64_t left = item.size; left > 0;) {
        ssize_t n = read(file, piece.data(), std::min<uint64_t>(left, piece.size()));
        if (n <= 0) fail("cannot read " + item.source);
        c.append(piece.data(), static_cast<size_t>(n));
        left -= static_cast<uint64_t>(n);
      }
      close(file);
    }
    // Once the window is full, each further item waits for a reply, and that also flushes what is
    // queued, so messages can be shorter than kMessage.
    while (c.pending() >= kWindow) {
      if (!c.reply().ok) fail("an upload failed");
    }
  }
  // The clock stops only after the last upload has been answered.
  while (c.pending() > 0) {
    if (!c.reply().ok) fail("an upload failed");
  }
  double seconds = secondsSince(start);
  c.command("closeSession");
  (void)round;
  return seconds;
}

double clientUpload(int port, const std::string& path) {
  client::Connection connection("127.0.0.1", port);
  if (!connection.command("newSession").ok) fail("newSession failed");
  Clock::time_point start = Clock::now();
  std::vector<client::UploadItem> items = client::dataItems({path}, nullptr);
  client::Uploader uploader(connection, client::NameEncoding::kUtf8);
  if (uploader.upload(items) > 0) fail("a Velclient upload failed");
  double seconds = secondsSince(start);
  connection.command("closeSession");
  return seconds;
}

// Sorts its own copy, which must not be empty; of four values it gives the third.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string loadAverage() {
  std::string text = readFile("/proc/loadavg");
  return text.substr(0, text.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
  size_t bigMB = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1024;
  size_t count = argc > 2 ? strtoul(argv[2], nullptr, 10) : 10000;
  size_t kilobytes = argc > 3 ? strtoul(argv[3], nullptr, 10) : 8;
  int runs = argc > 4 ? atoi(argv[4]) : 3;
  // Keeps median() from getting an empty list.
  if (runs < 1) runs = 1;
  BenchServer server;
  std::string limits = "logLevel = 1\nmaxMBytesPerSession = " + std::to_string(bigMB + 64) +
                       "\nmaxMBytesInSpoolDir = " + std::to_string(4 * bigMB + 4096) + "\n";
  if (!server.start("velserver-wsbench", limits)) fail("server did not start (see " + server.dir() + ")");
  std::vector<char> pattern(kMessage);
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<char>(i * 131 + 7);
  std::string big = server.dir() + "/big.bin";
  {
    int file = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (size_t i = 0; i < bigMB * 4; i++) {
      if (write(file, pattern.data(), pattern.size()) != static_cast<ssize_t>(pattern.size())) fail("write");
    }
    close(file);
  }
  std::string small = server.dir() + "/small";
  mkdir(small.c_str(), 0755);
  for (size_t i = 0; i < count; i++) {
    // At most 256 files per folder: the default 10,000 fill d0 to d39, each folder made just
    // before its first file.
    std::string sub = small + "/d" + std::to_string(i / 256);
    if (i % 256 == 0) mkdir(sub.c_str(), 0755);
    writeFile(sub + "/f" + std::to_string(i) + ".bin", std::string(pattern.data(), kilobytes << 10));
  }
  printf("load before: %s\n", loadAverage().c_str());
  struct Row {
    std::string title;
    std::string path;
    double megabytes;
  };
  std::vector<Row> rows = {{std::to_string(bigMB) + " MB file", big, static_cast<double>(bigMB)}};
  if (count > 0) {
    rows.push_back({std::to_string(count) + " files of " + std::to_string(kilobytes) + " KB", small,
                    static_cast<double>(count * kilobytes) / 1024.0});
  }
  for (const Row& row : rows) {
    std::vector<double> plain, socket;
    for (int round = 0; round < runs; round++) {
      plain.push_back(clientUpload(server.port(), row.path));
      // The spool folder is waited on after each upload, so that one side's leftovers do not
      // burden the other's timing.
      waitUntilEmpty(server.dir() + "/spool");
      socket.push_back(socketUpload(server.port(), row.path, round));
      waitUntilEmpty(server.dir() + "/spool");
    }
    double p = median(plain), s = median(socket);
    // The ratio divides Velclient's time by the WebSocket time, so higher favours the WebSocket:
    // 10 s against 12.5 s gives 0.80.
    printf("%-22s Velclient %7.2f s (%7.1f MB/s)   WebSocket %7.2f s (%7.1f MB/s)   ratio %.2f\n",
           row.title.c_str(), p, row.megabytes / p, s, row.megabytes / s, p / s);
  }
  printf("median of %d runs; load after: %s\n", runs, loadAverage().c_str());
  return 0;
}
