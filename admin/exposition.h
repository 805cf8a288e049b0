// The Prometheus text exposition format, version 0.0.4: HELP and TYPE lines, then samples, each
// on a line of its own.
//
//   TextWriter out;
//   out.Family("jobs_total", "Jobs done.", "counter");
//   out.Sample("jobs_total", {{"kind", "batch"}}, 3);
//   std::string body = out.Take();
//
// Written by hand: Debian ships no C++ client library of this format, and the format is a few
// lines of escaping and number formatting.
//
// Thread-safety: a TextWriter belongs to the thread that renders with it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace morvalen::admin {

// The Content-Type of the format.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;
};

class TextWriter {
 public:
  // Starts a family: its HELP and TYPE lines ("counter", "gauge", "histogram", "untyped").
  void Family(std::string_view name, std::string_view help, std::string_view type);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, int64_t value);
  std::string Take() { return std::move(out_); }

 private:
  void sampleStart(std::string_view name, std::initializer_list<Label> labels);
  std::string out_;
};

// The shortest text that reads back as `value`: integers without a fraction, fixed-point
// notation where it is not too long, "+Inf", "-Inf" and "NaN".
std::string FormatValue(double value);

// Escapes a label value: backslash, double quote and line feed.
std::string EscapeLabelValue(std::string_view value);
// Escapes HELP text: backslash and line feed.
std::string EscapeHelp(std::string_view help);

}  // namespace morvalen::admin
