#include "base/result.h"

#include <fmt/format.h>

#include <cstring>

namespace quorvel {

Error Error::message(std::string text) { return Error(std::move(text), nullptr, 0); }

Error Error::of_kind(ErrorKind kind, std::string text) {
  return Error(std::move(text), nullptr, 0, kind);
}

Error Error::from_errno(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return Error(fmt::format("{} (os error {})", text, error_number), nullptr, error_number);
}

Error Error::with_cause(std::string text, Error cause) {
  const int os = cause.os_error();
  const ErrorKind kind = cause.kind();
  return Error(std::move(text), std::make_shared<const Error>(std::move(cause)), os, kind);
}

Error Error::context(std::string outer) const& { return with_cause(std::move(outer), *this); }

Error Error::context(std::string outer) && {
  return with_cause(std::move(outer), std::move(*this));
}

std::string Error::chain() const {
  std::string out = text_;
  for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
    out += ": ";
    out += e->text_;
  }
  return out;
}

std::vector<std::string> Error::messages() const {
  std::vector<std::string> out{text_};
  for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) out.push_back(e->text_);
  return out;
}

int Error::os_error() const { return os_error_; }

}  // namespace quorvel
