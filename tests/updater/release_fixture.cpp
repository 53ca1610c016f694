/*
 * Gives the updater tests real signatures, archives, installed releases and an HTTPS feed by
 * running outside tools. run_tool starts minisign, tar or python3 and waits for the result;
 * signing and archive making report a failed tool as a test failure but still return, so the test
 * goes on. The feed is a child process that shares a temporary folder with the tests: set_routes
 * writes the table there, and requests reads back what the feed logged. Its routes must exist
 * before the child starts, and closing the child's input is what ends it.
 */
#include "release_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/atomic_file.h"
#include "base/hash.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_program(const fs::path& path, std::string_view version) {
  fs::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\necho " + std::string(version) + "\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace

// `argv` must hold at least the program name. Output is read to its end before the wait, because a
// tool with a full output pipe would block and never finish.
bool run_tool(const std::vector<std::string>& argv, const std::string& input) {
  process::Command command(argv.front());
  for (std::size_t i = 1; i < argv.size(); ++i) command.arg(argv[i]);
  command.standard_input(process::Stdio::pipe);
  auto child = process::spawn(command);
  if (!child) return false;
  auto in = child->take_stdin();
  // A failed write is ignored, since a tool may end without reading its input; the exit status
  // decides.
  if (!input.empty()) (void)in->write_all(input);
  // Without this a tool that reads until end of input would keep running, and the read below would
  // never return.
  in->close();
  auto out = child->take_stdout();
  (void)out->read_to_end();
  auto status = child->wait();
  return status && status->success();
}

ReleaseSigner::ReleaseSigner() {
  auto pub = dir_.path() / "test.pub";
  auto sec = dir_.path() / "test.key";
  // `-W` makes a key without a password, so neither this call nor later signing stops at a prompt.
  EXPECT_TRUE(run_tool({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}))
      << "minisign could not make a key pair";
  pubkey_ = hash::base64_encode(whole_file(pub));
}

std::string ReleaseSigner::sign(const fs::path& file, const std::string& trusted_comment,
                                bool legacy) const {
  // The signature file sits beside the signed one and is replaced by the next signing, so its text
  // is read back and returned straight away.
  auto sig = file.string() + ".sig";
  std::vector<std::string> argv = {
      "minisign", "-S",           "-s", (dir_.path() / "test.key").string(),
      "-m",       file.string(),  "-x", sig,
      "-t",       trusted_comment};
  if (legacy) argv.push_back("-l");
  EXPECT_TRUE(run_tool(argv)) << "minisign could not sign " << file;
  return hash::base64_encode(whole_file(sig));
}

fs::path make_release_archive(const fs::path& dir, std::string_view version) {
  auto staging = dir / ("staging-" + std::string(version));
  // Clears what an earlier call for the same version left; create_symlink below would throw on an
  // existing link.
  fs::remove_all(staging);
  write_program(staging / "quorvel/bin/quorvel", version);
  fs::create_directories(staging / "quorvel/share");
  write_file(staging / "quorvel/share/notes.txt", "release " + std::string(version) + "\n");
  // The target is relative to the link's own folder, so the link still works wherever the archive
  // is unpacked.
  fs::create_symlink("share/notes.txt", staging / "quorvel/notes.txt");
  auto archive = dir / ("quorvel-" + std::string(version) + ".tar.gz");
  EXPECT_TRUE(run_tool({"tar", "-czf", archive.string(), "-C", staging.string(), "quorvel"}));
  return archive;
}

fs::path make_traversal_archive(const fs::path& dir) {
  auto archive = dir / "traversal.tar.gz";
  // Python's tarfile stores the climbing name exactly as given. The first entry is an ordinary
  // program, so only the second gives a reason to refuse.
  const std::string script =
      "import io, sys, tarfile\n"
      "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
      "    for name, data in (('quorvel/bin/quorvel', b'#!/bin/sh\\n'), "
      "('quorvel/../../escaped.txt', b'x')):\n"
      "        info = tarfile.TarInfo(name); info.size = len(data); info.mode = 0o755\n"
      "        t.addfile(info, io.BytesIO(data))\n";
  EXPECT_TRUE(run_tool({"python3", "-c", script, archive.string()}));
  return archive;
}

fs::path make_installed_release(const fs::path& root, std::string_view version) {
  auto program = root / "versions" / std::string(version) / "bin" / "quorvel";
  write_program(program, version);
  // Throws if `current` already exists, so each `root` can be set up once.
  fs::create_symlink(fs::path("versions") / std::string(version), root / "current");
  return program;
}

UpdateFeed::UpdateFeed() {
  set_routes(json::object());
  process::Command command("python3");
  command
      .args({(source_dir() / "tests/fakes/update_feed/server.py").string(), "--dir",
             dir_.path().string()})
      .standard_input(process::Stdio::pipe)
      .standard_error(process::Stdio::inherit);
  auto spawned = process::spawn(command);
  if (!spawned) {
    ADD_FAILURE() << "the fake update feed did not start: " << spawned.error().chain();
    // `child_` stays empty, and the destructor then has nothing to stop.
    return;
  }
  child_.emplace(std::move(*spawned));
  input_ = child_->take_stdin();
  // Blocks until the child has printed its port, so no test asks too early. `PORT 40123` gives
  // `40123`; without such a line, port 1 keeps the base a well-formed address.
  auto line = child_->take_stdout()->read_line();
  const bool listening = line && *line && (*line)->starts_with("PORT ");
  EXPECT_TRUE(listening) << "the fake update feed printed no port";
  base_ = "https://127.0.0.1:" + (listening ? (*line)->substr(5) : std::string("1"));
}

UpdateFeed::~UpdateFeed() {
  using namespace std::chrono_literals;
  if (!child_) return;
  input_->close();
  // An error while waiting is treated like a timeout: in both cases the child's whole group is
  // killed.
  if (!child_->wait_for(10s).value_or(std::nullopt)) (void)child_->kill_group();
}

void UpdateFeed::set_routes(const json& routes) {
  // ASSERT_TRUE returns from the enclosing function, which therefore has to stay void.
  ASSERT_TRUE(write_file_atomic(dir_.path() / "routes.json", routes.dump()));
}

json UpdateFeed::requests() const {
  json all = json::array();
  std::ifstream in(dir_.path() / "requests.jsonl");
  // The log holds one JSON value per line. If there is no file yet, the answer is an empty array.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) all.push_back(json::parse(line));
  return all;
}

}  // namespace quorvel::testing
