// Status errors: texts, code names and the status record.
#include "backend_api/status.h"

#include <gtest/gtest.h>

namespace morvalen::server_grpc {
namespace {

// Pins the exact text of status codes and errors, and the record an error carries beside its text.
// The first test maps numbers to names, including numbers outside the known range; the second
// builds errors, then reads them back both as text and through StatusOf.
TEST(BackendApiStatusTest, CodeNames) {
  std::vector<std::pair<int32_t, std::string>> cases = {
      {0, "OK"},
      {1, "Canceled"},
      {2, "Unknown"},
      {3, "InvalidArgument"},
      {4, "DeadlineExceeded"},
      {5, "NotFound"},
      {6, "AlreadyExists"},
      {7, "PermissionDenied"},
      {8, "ResourceExhausted"},
      {9, "FailedPrecondition"},
      {10, "Aborted"},
      {11, "OutOfRange"},
      {12, "Unimplemented"},
      {13, "Internal"},
      {14, "Unavailable"},
      {15, "DataLoss"},
      {16, "Unauthenticated"},
      {17, "Code(17)"},
      {-1, "Code(-1)"},
      {1000, "Code(1000)"},
      {INT32_MIN, "Code(-2147483648)"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(CodeName(code), name) << code;
}

TEST(BackendApiStatusTest, ErrorsCarryTextAndRecord) {
  // The explicit length keeps both bytes; built from the literal alone, the string would end at
  // the zero byte and be empty. Detail values are binary and must come back unchanged.
  Error e = StatusError(5, "missing", {{"type/a", std::string("\0\1", 2)}});
  EXPECT_EQ(e.Text(), "rpc error: code = NotFound desc = missing");
  ASSERT_NE(StatusOf(e), nullptr);
  EXPECT_EQ(StatusOf(e)->code, 5);
  EXPECT_EQ(StatusOf(e)->message, "missing");
  ASSERT_EQ(StatusOf(e)->details.size(), 1u);
  EXPECT_EQ(StatusOf(e)->details[0].type_url, "type/a");
  EXPECT_EQ(StatusOf(e)->details[0].value, std::string("\0\1", 2));

  // An empty message still leaves "desc = " with its trailing space.
  EXPECT_EQ(StatusError(42, "").Text(), "rpc error: code = Code(42) desc = ");
  EXPECT_EQ(StatusError(kUnavailable, kConnectionUnavailable).Text(),
            "rpc error: code = Unavailable desc = grpc: the connection is unavailable");
  // One byte over the limit of 4 * 1024 * 1024 = 4194304, the smallest size that is too large.
  EXPECT_EQ(SendTooLargeError(4194305).Text(),
            "rpc error: code = ResourceExhausted desc = grpc: trying to send message larger than "
            "max (4194305 vs. 4194304)");
  EXPECT_EQ(ReceiveTooLargeError(5000000).Text(),
            "rpc error: code = ResourceExhausted desc = grpc: received message larger than max "
            "(5000000 vs. 4194304)");
  EXPECT_EQ(UnmarshalError().Text(),
            "rpc error: code = Internal desc = grpc: failed to unmarshal the received message "
            "proto: cannot parse invalid wire-format data");
  EXPECT_EQ(StatusOf(UnmarshalError())->code, 13);
}

}  // namespace
}  // namespace morvalen::server_grpc
