// The pages for programs against the real server on the emulated writer:
// "/metrics" checked by the exposition format's own parser (promtool) and
// scraped by a real Prometheus server while a burn runs; "/status.json"
// read by a real JSON parser (jq) with and without showUsers; both on the
// status port too, whose other requests are still sent on. The escapes of
// their texts are checked on their own with the bytes names may hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "burn/BurnServer.h"
#include "core/Version.h"
#include "support/ChildProgram.h"
#include "web/MachineText.h"
#include "web/WebServerFixture.h"

namespace vel::test {
namespace {

bool installed(const char* program) { return access(program, X_OK) == 0; }

// Starts `words` with standard input from `inPath` and both outputs into
// `outPath` (promtool reads what it checks from its standard input, which
// ChildProgram keeps empty); its pid.
pid_t spawn(const std::vector<std::string>& words, const std::string& inPath, const std::string& outPath) {
  pid_t child = fork();
  if (child == 0) {
    int in = open(inPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

// Runs `words` with `input` on its standard input; output and status.
ProgramResult runWithInput(const std::vector<std::string>& words, const std::string& input,
                           const TempDir& dir) {
  writeFile(dir / "input", input);
  ProgramResult result;
  pid_t child = spawn(words, dir / "input", dir / "output");
  int status = 0;
  if (!waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 60000)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.output = readFile(dir / "output");
  return result;
}

// jq's verdict on `json`: its output for `filter` (-e: a false or null
// result fails).
ProgramResult jq(const std::string& json, const std::string& filter, const TempDir& dir) {
  return runWithInput({"/usr/bin/jq", "-e", "-r", filter}, json, dir);
}

std::string samples(const std::string& metrics, const std::string& name) {
  std::string found;
  std::istringstream lines(metrics);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name, 0) == 0) found += line + "\n";
  }
  return found;
}

TEST(MachineText, EscapesForJSONAndLabels) {
  struct Case {
    const char* text;
    const char* json;
    const char* label;
  };
  const Case cases[] = {
      {"plain 0,0,0", "\"plain 0,0,0\"", "plain 0,0,0"},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\\\"b\\\\c"},
      {"line\nnext\ttab", "\"line\\u000anext\\u0009tab\"", "line\\nnext tab"},
      {"<b>&", "\"\\u003cb\\u003e\\u0026\"", "<b>&"},
      // UTF-8 stays; a Latin-1 byte becomes its UTF-8 character.
      {"M\xc3\xbcller \xe2\x82\xac", "\"M\xc3\xbcller \xe2\x82\xac\"", "M\xc3\xbcller \xe2\x82\xac"},
      {"M\xfcller", "\"M\xc3\xbcller\"", "M\xc3\xbcller"},
      // A sequence cut short, an overlong form and a surrogate are bytes.
      {"\xe2\x82", "\"\xc3\xa2\xc2\x82\"", "\xc3\xa2\xc2\x82"},
      {"\xc0\xaf", "\"\xc3\x80\xc2\xaf\"", "\xc3\x80\xc2\xaf"},
      {"\xed\xa0\x80", "\"\xc3\xad\xc2\xa0\xc2\x80\"", "\xc3\xad\xc2\xa0\xc2\x80"},
  };
  for (const Case& c : cases) {
    std::string json, label;
    appendJSONString(json, c.text);
    appendLabelValue(label, c.text);
    EXPECT_EQ(json, c.json) << c.text;
    EXPECT_EQ(label, c.label) << c.text;
  }
}

TEST(MachinePages, MetricsAndStatusJSONOnBothPortsWhileAWriterIsReserved) {
  if (!installed("/usr/bin/promtool") || !installed("/usr/bin/jq")) {
    GTEST_SKIP() << "promtool (package prometheus) and jq are needed (scripts/packages.txt)";
  }
  for (bool showUsers : {false, true}) {
    SCOPED_TRACE(showUsers ? "showUsers on" : "showUsers off");
    TempDir work;
    int statusPort = freePort();
    BurnServer server(std::string("showUsers = ") + (showUsers ? "on" : "off") +
                      "\nstatusPortNo = " + std::to_string(statusPort) + "\n");
    ASSERT_TRUE(server.ready()) << server.log();
    server.emulate({"eject", "0"});
    auto client = server.client();
    ASSERT_EQ(client->upload({{"a.txt", "a\n"}}), "");
    client->send("burnSession\n");
    ASSERT_TRUE(
        waitUntil([&] { return contains(get(server.port(), "/status.html"), "reserved"); }, kServerWaitMs));

    for (int port : {server.port(), statusPort}) {
      SCOPED_TRACE("port " + std::to_string(port));
      std::string answer;
      ASSERT_TRUE(waitUntil([&] { return statusLine(answer = get(port, "/metrics")) == "HTTP/1.0 200 OK"; },
                            kServerWaitMs))
          << answer;
      EXPECT_TRUE(contains(answer, "Content-Type: text/plain; version=0.0.4")) << answer;
      std::string metrics = bodyOf(answer);
      ProgramResult check = runWithInput({"/usr/bin/promtool", "check", "metrics"}, metrics, work);
      EXPECT_EQ(check.status, 0) << check.output << metrics;
      EXPECT_EQ(check.output, "") << metrics;
      EXPECT_TRUE(
          contains(metrics, "velserver_writer_state{drive=\"1\",device=\"0,0,0\",state=\"reserved\"} 1\n"))
          << metrics;
      EXPECT_TRUE(
          contains(metrics, "velserver_writer_state{drive=\"1\",device=\"0,0,0\",state=\"free\"} 0\n"));
      EXPECT_TRUE(contains(metrics, "velserver_connections_open 1\n")) << samples(metrics, "velserver_conn");
      EXPECT_TRUE(contains(metrics, "velserver_sessions_open 1\n")) << samples(metrics, "velserver_sess");
      EXPECT_TRUE(contains(metrics, "velserver_upload_bytes_total 2\n"))
          << samples(metrics, "velserver_upload");
      EXPECT_TRUE(contains(metrics, "velserver_config_error 0\n"));
      EXPECT_TRUE(
          contains(metrics, std::string("velserver_build_info{version=\"") + kProgramVersion + "\"} 1\n"));
      EXPECT_TRUE(contains(metrics, "velserver_burns_total{kind=\"data\",result=\"ok\"} 0\n"));

      std::string json = bodyOf(answer = get(port, "/status.json"));
      EXPECT_EQ(statusLine(answer), "HTTP/1.0 200 OK");
      EXPECT_TRUE(contains(answer, "Content-Type: application/json")) << answer;
      ProgramResult facts = jq(json,
                               "[.server, .version, .writers[0].state, .writers[0].device, "
                               "(.writers[0].secondsLeft > 0), .connections.open, .projects.open, "
                               "(.configError == null), (.store.limitBytes > 0), .writerQueue] | @tsv",
                               work);
      EXPECT_EQ(facts.output, std::string("Velserver\t") + kProgramVersion +
                                  "\treserved\t0,0,0\ttrue\t1\t1\ttrue\ttrue\t0\n")
          << json;
      ProgramResult owner = jq(json, ".writers[0].owner // \"none\"", work);
      EXPECT_EQ(owner.output, showUsers ? "unknown@127.0.0.1\n" : "none\n") << json;
    }
    // The status port still sends its other requests on.
    EXPECT_EQ(statusLine(get(statusPort, "/status.html")), "HTTP/1.0 301 Moved Permanently");
    // The refusal rules come first, and HEAD sends no body.
    EXPECT_EQ(statusLine(get(server.port(), "/../metrics")), "HTTP/1.0 404 Not Found");
    std::string head = talk(server.port(), "HEAD /status.json HTTP/1.0\r\n\r\n");
    EXPECT_EQ(statusLine(head), "HTTP/1.0 200 OK");
    EXPECT_EQ(bodyOf(head), "");

    server.emulate({"insert", "0", "cd-r"});
    EXPECT_EQ(client->collect().reply, "OK cdrecord success");
    // The burn is among the results, with its user only under showUsers.
    std::string json = bodyOf(get(server.port(), "/status.json"));
    ProgramResult result =
        jq(json, "[.results[0].user // \"none\", .results[0].result, .totals.burnsNow] | @tsv", work);
    EXPECT_EQ(result.output, std::string(showUsers ? "unknown@127.0.0.1" : "none") + "\tOK\t1\n") << json;
  }
}

TEST(MachinePages, MetricsCountAFailedBurnAndTheToolThatFailed) {
  BurnServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  // The second burn's write fails at its first megabyte.
  for (const char* reply : {"OK cdrecord success", "ERR"}) {
    server.emulate({"insert", "0", "cd-r"});
    if (reply[0] == 'E') server.emulate({"fault", "0", "writefail=0"});
    auto client = server.client();
    ASSERT_EQ(client->upload({{"a.txt", std::string(100000, 'a')}}), "");
    BurnResult result = client->burn();
    EXPECT_EQ(result.reply.rfind(reply, 0), 0u) << ::testing::PrintToString(result.lines);
  }
  std::string metrics = bodyOf(get(server.port(), "/metrics"));
  for (const char* line :
       {"velserver_burns_total{kind=\"data\",result=\"ok\"} 1\n",
        "velserver_burns_total{kind=\"data\",result=\"failed\"} 1\n",
        "velserver_burns_total{kind=\"copy\",result=\"failed\"} 0\n",
        "velserver_tool_failures_total{tool=\"cdrecord\"} 1\n",
        "velserver_tool_failures_total{tool=\"mkisofs\"} 0\n", "velserver_burn_duration_seconds_count 2\n",
        "velserver_burn_duration_seconds_bucket{le=\"+Inf\"} 2\n", "velserver_upload_bytes_total 200000\n"}) {
    EXPECT_TRUE(contains(metrics, line))
        << line << samples(metrics, "velserver_burn") << samples(metrics, "velserver_tool");
  }
  std::smatch written;
  ASSERT_TRUE(std::regex_search(metrics, written, std::regex("velserver_written_bytes_total ([0-9]+)\n")));
  EXPECT_GE(std::stoll(written[1]), 100000);
}

// A Prometheus server scraping one target every second, on a free
// loopback port, its storage in a temporary directory; its ChildProgram
// kills and reaps it at the end.
class Prometheus {
 public:
  explicit Prometheus(int target) : port_(freePort()) {
    writeFile(dir_ / "prometheus.yml",
              "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
              "scrape_configs:\n  - job_name: velserver\n    static_configs:\n"
              "      - targets: ['127.0.0.1:" +
                  std::to_string(target) + "']\n");
    std::vector<std::string> words = {"/usr/bin/prometheus", "--config.file=" + dir_ / "prometheus.yml",
                                      "--storage.tsdb.path=" + dir_ / "data",
                                      "--web.listen-address=127.0.0.1:" + std::to_string(port_)};
    program_.start(words, {}, {dir_ / "log", dir_ / "log"});
  }
  bool ready() const {
    return waitUntil([&] { return statusLine(get(port_, "/-/ready")) == "HTTP/1.0 200 OK"; }, kServerWaitMs);
  }
  std::string log() const { return readFile(dir_ / "log"); }
  // The value of the instant query's first sample, "" when there is none.
  std::string value(const std::string& query) const {
    std::string encoded;
    for (unsigned char c : query) {
      char escape[4];
      snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += isalnum(c) || c == '_' ? std::string(1, static_cast<char>(c)) : std::string(escape);
    }
    std::string body = bodyOf(get(port_, "/api/v1/query?query=" + encoded));
    std::smatch match;
    if (!std::regex_search(body, match, std::regex("\"value\":\\[[0-9.e+]+,\"([^\"]*)\"\\]"))) return "";
    return match[1];
  }

 private:
  TempDir dir_;
  int port_;
  ChildProgram program_;
};

TEST(MachinePages, PrometheusScrapesABurnOnTheEmulatedWriter) {
  if (!installed("/usr/bin/prometheus")) GTEST_SKIP() << "prometheus is needed (scripts/packages.txt)";
  BurnServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  Prometheus prometheus(server.port());
  ASSERT_TRUE(prometheus.ready()) << prometheus.log();
  const std::string burns = "velserver_burns_total{kind=\"data\",result=\"ok\"}";
  const std::string writing = "velserver_writer_state{drive=\"1\",state=\"writing\"}";
  ASSERT_TRUE(waitUntil([&] { return prometheus.value(burns) == "0"; }, kServerWaitMs)) << prometheus.log();

  // At 2x (300 KB/s) the 2 MB image takes about seven seconds to write.
  server.emulate({"speed", "0", "2"});
  auto client = server.client();
  ASSERT_EQ(client->upload({{"big.bin", std::string(2 << 20, 'b')}}), "");
  BurnResult result;
  std::thread burner([&] { result = client->burn(); });
  // Seen in any scrape during the write: the latest sample alone would
  // show it only while the write lasts, which a loaded machine may miss.
  EXPECT_TRUE(waitUntil([&] { return prometheus.value("max_over_time(" + writing + "[10m])") == "1"; },
                        kServerWaitMs));
  burner.join();
  EXPECT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines);
  EXPECT_TRUE(waitUntil([&] { return prometheus.value(burns) == "1"; }, kServerWaitMs))
      << prometheus.value(burns);
  EXPECT_TRUE(waitUntil([&] { return prometheus.value(writing) == "0"; }, kServerWaitMs));
  std::string written;
  EXPECT_TRUE(waitUntil(
      [&] {
        return !(written = prometheus.value("velserver_written_bytes_total")).empty() &&
               std::stoll(written) >= (2 << 20);
      },
      kServerWaitMs))
      << written;
  EXPECT_EQ(prometheus.value("velserver_burn_duration_seconds_count"), "1");
}

}  // namespace
}  // namespace vel::test
