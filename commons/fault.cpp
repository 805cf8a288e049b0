/*
 * Sorts error codes and exceptions into kinds of fault and logs by kind. Exceptions are rethrown
 * to learn their type, and those carrying a system code go through the error-code overload, so
 * both routes agree. LogEscaped chains classifying, naming and describing into one text for
 * LogFault, which may drop it. The limiters in LogFault are the only state kept between calls.
 */
#include "commons/fault.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include "commons/log/log.h"
#include "commons/log/once_per_second.h"

namespace morvalen {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Categories are compared because a code's number has meaning only within its category; which
// sample value is used here does not matter.
bool IsHttpError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

bool IsErrno(const boost::system::error_code& ec, int value) {
  return ec.value() == value && (ec.category() == boost::system::system_category() ||
                                 ec.category() == boost::system::generic_category());
}

// The HTTP parser's own errors: the peer's stream ended, or what it sent is refused.
Fault ClassifyHttp(const boost::system::error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return Fault::kEnded;
  }
  return Fault::kInvalid;
}

}  // namespace

Fault Classify(const boost::system::error_code& ec) {
  if (IsHttpError(ec)) return ClassifyHttp(ec);
  if (ec == asio::error::operation_aborted) return Fault::kCancelled;
  // Also what accept passes on of a connection that failed before it was taken.
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
      ec == asio::error::timed_out || ec == asio::error::host_unreachable ||
      ec == asio::error::network_unreachable || ec == asio::error::network_down ||
      ec == asio::error::network_reset || IsErrno(ec, EHOSTDOWN) || IsErrno(ec, ENONET) ||
      IsErrno(ec, EPROTO)) {
    return Fault::kEnded;
  }
  // no_descriptors is this process's own limit (EMFILE), ENFILE the whole system's.
  if (ec == asio::error::no_descriptors || IsErrno(ec, ENFILE) ||
      ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
      ec == asio::error::interrupted) {
    return Fault::kShortage;
  }
  return Fault::kUnexpected;
}

// The pointer must not be null, since rethrowing a null one is undefined; EndOnException returns
// early in that case.
Fault Classify(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::bad_alloc&) {
    return Fault::kShortage;
  } catch (const boost::system::system_error& e) {
    return Classify(e.code());
  } catch (const std::system_error& e) {
    // An errno in the standard library's categories is the same errno in the system's.
    const std::error_code& code = e.code();
    // Other categories reuse the same small integers for other meanings, so their values must not
    // be read as errno.
    if (code.category() != std::system_category() && code.category() != std::generic_category()) {
      return Fault::kUnexpected;
    }
    // ECONNRESET in a std::system_error thus becomes kEnded, as it does from a socket call.
    return Classify(boost::system::error_code(code.value(), boost::system::system_category()));
  } catch (...) {
    return Fault::kUnexpected;
  }
}

std::string Describe(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

std::string_view NameOf(Fault fault) {
  switch (fault) {
    case Fault::kEnded:
      return "the peer ended the stream";
    case Fault::kInvalid:
      return "the peer sent what its protocol forbids";
    case Fault::kCancelled:
      return "cancelled";
    case Fault::kShortage:
      return "a shortage";
    case Fault::kUnexpected:
      // Without a default label, compilers can warn when a new kind has no name.
      break;
  }
  return "unexpected";
}

bool IsUnexpectedCloseError(const Error& err, std::initializer_list<int> expected) {
  if (!err.IsClose()) return false;
  // With {1000, 1001} expected, 1006 gives true and 1000 false.
  return std::find(expected.begin(), expected.end(), err.CloseCode()) == expected.end();
}

// One limit for each kind, for the whole process, as the logger it writes to is the process's.
void LogFault(Fault fault, std::string_view text) {
  // Indexed by the enum's value, so kFaultKinds must grow with Fault or the index runs past the
  // array.
  static std::array<log::OncePerSecond, kFaultKinds> limits;
  if (!limits[static_cast<size_t>(fault)].Admit()) return;
  log::Println(text);
}

void LogEscaped(std::string_view what, const std::exception_ptr& exception) {
  const Fault fault = Classify(exception);
  LogFault(fault, std::string(what) + " ended by an exception (" + std::string(NameOf(fault)) +
                      "): " + Describe(exception));
}

}  // namespace morvalen
