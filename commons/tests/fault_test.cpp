// The classifier sorts system errors and exceptions into the kinds the error policy handles, and a
// spawned coroutine's completion handler logs an escaped exception once a second at most and runs
// its owner's ending.
#include "commons/fault.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include "commons/log/tests/support/log_capture.h"

namespace morvalen {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

TEST(FaultTest, SystemErrors) {
  struct Case {
    error_code ec;
    Fault fault;
  };
  const Case cases[] = {
      {asio::error::eof, Fault::kEnded},
      {asio::error::connection_reset, Fault::kEnded},
      {asio::error::broken_pipe, Fault::kEnded},
      {asio::error::connection_aborted, Fault::kEnded},
      {asio::error::timed_out, Fault::kEnded},
      {asio::error::network_unreachable, Fault::kEnded},
      {error_code(EPROTO, boost::system::system_category()), Fault::kEnded},
      {bhttp::error::end_of_stream, Fault::kEnded},
      {bhttp::error::partial_message, Fault::kEnded},
      {bhttp::error::bad_method, Fault::kInvalid},
      {bhttp::error::bad_version, Fault::kInvalid},
      {asio::error::operation_aborted, Fault::kCancelled},
      {asio::error::no_descriptors, Fault::kShortage},
      {error_code(ENFILE, boost::system::system_category()), Fault::kShortage},
      {asio::error::no_buffer_space, Fault::kShortage},
      {asio::error::no_memory, Fault::kShortage},
      {asio::error::interrupted, Fault::kShortage},
      {asio::error::bad_descriptor, Fault::kUnexpected},
      {asio::error::invalid_argument, Fault::kUnexpected},
      // The same number in another category is not the errno it would be in the system's.
      {error_code(ENFILE, asio::error::get_misc_category()), Fault::kUnexpected},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Classify(c.ec), c.fault) << c.ec.message();
  }
}

TEST(FaultTest, Exceptions) {
  struct Case {
    std::exception_ptr exception;
    Fault fault;
    std::string text;
  };
  const Case cases[] = {
      {std::make_exception_ptr(std::bad_alloc()), Fault::kShortage, "std::bad_alloc"},
      {std::make_exception_ptr(boost::system::system_error(asio::error::connection_reset)),
       Fault::kEnded, boost::system::system_error(asio::error::connection_reset).what()},
      {std::make_exception_ptr(std::system_error(EMFILE, std::system_category())), Fault::kShortage,
       std::system_error(EMFILE, std::system_category()).what()},
      {std::make_exception_ptr(std::logic_error("broken")), Fault::kUnexpected, "broken"},
      {std::make_exception_ptr(42), Fault::kUnexpected, "an exception of unknown type"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Classify(c.exception), c.fault) << c.text;
    EXPECT_EQ(Describe(c.exception), c.text);
  }
}

// A burst of escaped exceptions of one kind gives one entry; another kind has an entry of its own.
// The ending runs for every one of them, and not at all for a coroutine that ended normally.
TEST(FaultTest, EndOnExceptionLogsOnceASecondByKindAndEndsEveryTime) {
  log::testing::LogCapture logs;
  int ended = 0;
  auto handler = EndOnException("test loop", [&ended] { ++ended; });
  handler(nullptr);
  EXPECT_EQ(ended, 0);
  for (int i = 0; i < 100; ++i) handler(std::make_exception_ptr(std::bad_alloc()));
  handler(std::make_exception_ptr(std::logic_error("broken")));
  EXPECT_EQ(ended, 101);
  const std::vector<std::string> entries = logs.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].find("test loop ended by an exception (a shortage): std::bad_alloc"),
            std::string::npos)
      << entries[0];
  EXPECT_NE(entries[1].find("test loop ended by an exception (unexpected): broken"),
            std::string::npos)
      << entries[1];
}

TEST(IsUnexpectedCloseErrorTest, Table) {
  struct Case {
    Error err;
    std::initializer_list<int> expected;
    bool unexpected;
  };
  const Case cases[] = {
      {Error::Close(1000, "bye"), {1001}, true},
      {Error::Close(1001, ""), {1001}, false},
      {Error::Close(1006, "unexpected EOF"), {1001}, true},
      {Error::Close(1005, ""), {1000, 1005}, false},
      {Error::Close(1000, ""), {}, true},
      {Error::New("websocket: read limit exceeded"), {1001}, false},
      {Error::Timeout("websocket: read deadline exceeded"), {}, false},
      {Error{}, {1001}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUnexpectedCloseError(c.err, c.expected), c.unexpected) << c.err.Text();
  }
}

}  // namespace
}  // namespace morvalen
