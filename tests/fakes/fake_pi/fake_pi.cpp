// A scripted stand-in for `pi --mode rpc`, for the protocol cases the real
// agent cannot be made to produce. The scenario file named by
// FAKE_PI_SCENARIO holds one step per line; the transcript named by
// FAKE_PI_TRANSCRIPT receives "argv <json>", "env <json>", every line read
// from standard input as "stdin <line>", and "group <pid>" for each shell
// group started. Steps:
//   expect TYPE              read input until a command of that type (its id is kept)
//   respond JSON             answer the kept command: {"type":"response","id",...JSON}
//   respond_after MS JSON    the same after MS milliseconds
//   emit TEXT                write TEXT and a line feed (\xHH, \r and \n escapes)
//   emit_raw TEXT            write TEXT without a line feed
//   emit_big BYTES           write one line of that many bytes
//   stderr TEXT              write TEXT and a line feed to standard error
//   sleep MS
//   spawn_group              start a shell group (setsid, sleeping) and note it
//   close_stdout             close standard output and keep running
//   ignore_eof               do not end when the input ends; only a signal ends it
//   wait_eof                 read input until it ends
//   exit CODE | signal N
// After the last step the program reads its input to the end and exits 0.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::ofstream transcript;
std::string last_id;
std::string last_type;
bool stdout_open = true;

void note(const std::string& line) {
  if (transcript.is_open()) {
    transcript << line << '\n';
    transcript.flush();
  }
}

void write_out(const std::string& bytes) {
  if (!stdout_open) return;
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char kind = text[i + 1];
      if (kind == 'x' && i + 3 < text.size()) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
        i += 3;
        continue;
      }
      if (kind == 'r') {
        out.push_back('\r');
        ++i;
        continue;
      }
      if (kind == 'n') {
        out.push_back('\n');
        ++i;
        continue;
      }
      if (kind == '\\') {
        out.push_back('\\');
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// One line of input; nothing at its end.
std::optional<std::string> read_input() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  note("stdin " + line);
  return line;
}

void respond(const std::string& json_text) {
  nlohmann::ordered_json answer = {{"type", "response"}, {"id", last_id}, {"command", last_type}};
  auto extra = nlohmann::ordered_json::parse(json_text);
  for (auto& [key, value] : extra.items()) answer[key] = value;
  write_out(answer.dump() + "\n");
}

void spawn_group() {
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Give the child its own session before anyone looks at it.
  for (int i = 0; i < 200 && ::getpgid(child) != child; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  note("group " + std::to_string(child));
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("FAKE_PI_TRANSCRIPT")) transcript.open(path, std::ios::app);
  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  note("argv " + args.dump());
  nlohmann::json env = nlohmann::json::object();
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    auto equals = text.find('=');
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  note("env " + env.dump());

  std::vector<std::string> steps;
  if (const char* path = std::getenv("FAKE_PI_SCENARIO")) {
    std::ifstream scenario(path);
    for (std::string line; std::getline(scenario, line);) {
      if (!line.empty() && line[0] != '#') steps.push_back(line);
    }
  }
  bool ignore_eof = false;
  for (const auto& step : steps) {
    auto space = step.find(' ');
    std::string verb = step.substr(0, space);
    std::string rest = space == std::string::npos ? "" : step.substr(space + 1);
    if (verb == "expect") {
      while (true) {
        auto line = read_input();
        if (!line) return 0;
        auto command = nlohmann::json::parse(*line, nullptr, false);
        if (command.is_object() && command.value("type", "") == rest) {
          last_id = command.value("id", "");
          last_type = rest;
          break;
        }
      }
    } else if (verb == "respond") {
      respond(rest);
    } else if (verb == "respond_after") {
      auto split = rest.find(' ');
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest.substr(0, split))));
      respond(rest.substr(split + 1));
    } else if (verb == "emit") {
      write_out(unescape(rest) + "\n");
    } else if (verb == "emit_raw") {
      write_out(unescape(rest));
    } else if (verb == "emit_big") {
      std::string line = "{\"type\":\"big\",\"pad\":\"";
      auto size = std::stoul(rest);
      line.append(size > line.size() + 2 ? size - line.size() - 2 : 0, 'x');
      line += "\"}";
      write_out(line + "\n");
    } else if (verb == "stderr") {
      std::cerr << unescape(rest) << std::endl;
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (verb == "spawn_group") {
      spawn_group();
    } else if (verb == "close_stdout") {
      std::fclose(stdout);
      stdout_open = false;
    } else if (verb == "ignore_eof") {
      ignore_eof = true;
    } else if (verb == "wait_eof") {
      while (read_input()) {
      }
    } else if (verb == "exit") {
      return std::stoi(rest);
    } else if (verb == "signal") {
      ::signal(std::stoi(rest), SIG_DFL);
      ::raise(std::stoi(rest));
    }
  }
  while (read_input()) {
  }
  while (ignore_eof) std::this_thread::sleep_for(std::chrono::seconds(1));
  return 0;
}
