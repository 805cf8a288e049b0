/*
 * Turns the configuration's WebSocket section into ready-to-use options and makes random client
 * IDs. NewOptions copies the section, lets Validate replace unusable or missing values, then
 * derives the ping period. NewUUID draws its bytes through fillRandom and passes a failure on
 * instead of returning an ID.
 */
#include "server/options.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "server/origin.h"

namespace morvalen::server {
namespace {

using std::chrono::seconds;

Duration secondsOf(uint8_t count) { return std::chrono::duration_cast<Duration>(seconds(count)); }

Error fillRandom(unsigned char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    // getrandom may deliver fewer bytes than asked for, so each pass asks for the rest only; a
    // signal's interruption just repeats the call.
    ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("random source failed: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::string> NewUUID() {
  unsigned char b[16];
  if (Error err = fillRandom(b, sizeof b); !err.ok()) return err;
  // The high four bits become version 4 and, in byte 8, the top two become the variant 10: 0xff
  // turns into 0x4f and 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[b[i] >> 4]);
    id.push_back(kHex[b[i] & 0x0f]);
  }
  return id;
}

IDGeneratorFunc DefaultIDGenerator = [](const http::ServerRequest&) { return NewUUID(); };

void Options::Validate() {
  if (WriteTimeout < Duration::zero()) WriteTimeout = Duration::zero();
  if (ReadTimeout < Duration::zero()) ReadTimeout = Duration::zero();
  // Zero is kept here, as for the write and read time-outs; only a negative value gets the
  // default.
  if (PongTimeout < Duration::zero()) PongTimeout = seconds(60);
  if (PingPeriod <= Duration::zero()) PingPeriod = seconds(54);
  if (MaxMessageSize <= 0) MaxMessageSize = 1024;
  if (ReadBufferSize <= 0) ReadBufferSize = 4096;
  if (WriteBufferSize <= 0) WriteBufferSize = 4096;
  if (!OnError) OnError = [](http::Response&, const http::ServerRequest&, int, const Error&) {};
  if (!OnCheckOrigin) OnCheckOrigin = [](const http::ServerRequest&) { return true; };
  if (!IDGenerator) IDGenerator = DefaultIDGenerator;
}

void Options::Set(Options& target) const { target = *this; }

Options NewOptions(const config::WebsocketConfig& section) {
  Options o;
  o.WriteTimeout = secondsOf(section.WriteTimeout);
  o.ReadTimeout = secondsOf(section.ReadTimeout);
  o.PongTimeout = secondsOf(section.PongTimeout);
  o.PingTimeout = secondsOf(section.PingTimeout);
  o.MaxMessageSize = section.MaxMessageSize;
  o.ReadBufferSize = section.ReadBufferSize;
  o.WriteBufferSize = section.WriteBufferSize;
  o.BinaryMessage = section.UseBinaryMessage;
  // This must precede Validate, which fills an unset callback with one that accepts every origin.
  if (!section.AllowedOrigins.empty())
    o.OnCheckOrigin = AllowedOriginsChecker(section.AllowedOrigins);
  o.Validate();
  // Set after Validate, so it replaces the period chosen there: a PingTimeout of 60 s gives 54 s.
  o.PingPeriod = Duration(o.PingTimeout.count() * 9 / 10);
  return o;
}

}  // namespace morvalen::server
