// fuzz_http: arbitrary bytes as the requests of one HTTP connection, served by ServeConnection
// with a handler table that holds the real "/rpc" handler of a server made by server::New (from a
// configuration with an origin allow-list and a backend address where nothing listens) and a
// test handler at "/x".
//
// Properties: the connection ends (no hang); the server answers exactly the requests that an
// independent reading (fuzz/http_model.h) finds, in order, each with the right status, version and
// body (the refused upgrade's 503 with its reason and headers, the 404 page, the test handler's
// echo, 400/413/431 for requests that cannot be read) and nothing after a HEAD answer's header;
// an accepted upgrade gets its 101 with the right accept key (or, when the peer sent data before
// the answer, no answer at all), and after it only well-formed WebSocket frames; every log entry
// written meanwhile is one line of text.
#pragma once

#include <string_view>

#include "commons/error.h"

namespace morvalen::fuzz {

Error CheckHttp(std::string_view input);

}  // namespace morvalen::fuzz
