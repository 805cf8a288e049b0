/*
 * Checks the JSON request decoder and response encoder byte by byte, mostly through tables of
 * cases. Decode cases go through one checker that starts from a prefilled request, so it can tell
 * a member that was emptied from one that was never touched. Encode cases compare the whole output
 * text, which fixes member order, escaping and what is left out. Further tests hold the decoded
 * parameters against protobuf's own serialization, drive very deep nesting through both
 * directions, and send one request through decoding and encoding in turn.
 */
#include "server/protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

// The generated request message, as the oracle of the parameters' wire form.
#include "backend_api/contract.h"

namespace morvalen::server {
namespace {

using namespace std::string_literals;
using Params = std::optional<std::vector<std::string>>;

// The UTF-8 form of U+FFFD, the replacement character that stands in for input that is not valid
// text.
const std::string kFFFD = "\xEF\xBF\xBD";

// The decoded parameters, in order, out of their wire form.
Params paramsOf(const Request& request) {
  // Absent parameters and an empty list stay distinct: nullopt for a message without the member or
  // with null, an empty vector for "params":[].
  if (!request.Params) return std::nullopt;
  return request.Params->List();
}

// Builds parameters without the decoder, so that the prefilled request does not depend on the code
// under test.
server_grpc::WireParams wireParams(const std::vector<std::string>& params) {
  server_grpc::WireParams wire;
  for (const auto& param : params) wire.Add(param);
  return wire;
}

// The two failures differ in what they leave behind. A mismatch still fills the members that had
// the right type, while a syntax error or a top-level value of another type must leave the
// caller's request exactly as it was.
enum class Outcome {
  kClean,      // decoded, no error
  kMismatch,   // decoded, a member of the wrong type reported
  kUntouched,  // error, nothing filled (syntax error or a value that is not an object)
  kNull,       // no error, nothing filled
};

// One message and what decoding it must give. The expected members are compared only for kClean
// and kMismatch; for the other two outcomes the prefilled request is the expectation, and the
// tables put empty values there as fillers.
struct DecodeCase {
  const char* name;
  std::string message;
  Outcome outcome;
  std::string protocol;
  std::string method;
  Params params;
  std::optional<std::string> id;
  std::string error_has = "";  // for kMismatch and kUntouched: part of the error text
};

// Each member holds a value that no case expects, so a leftover shows. The ID is JSON text, hence
// the quotes inside the string.
Request sentinel() { return Request{"sentinel", "sentinel.method", wireParams({"s"}), "\"s\""}; }

// Decodes over the prefilled request, checks the error first and then the members. The case's name
// is put on the trace, because a failure reported from this shared function would not otherwise
// tell which row of a table it belongs to.
void checkDecode(const DecodeCase& c) {
  SCOPED_TRACE(c.name);
  Request request = sentinel();
  Error err = DecodeRequest(c.message, &request);
  switch (c.outcome) {
    case Outcome::kClean:
      EXPECT_TRUE(err.ok()) << err.Text();
      break;
    case Outcome::kMismatch:
    case Outcome::kUntouched:
      // A failed ASSERT returns from this function only, so the remaining cases of the table still
      // run. It also keeps the search below from running on the text of a success.
      ASSERT_FALSE(err.ok());
      // An empty error_has is found at position 0 of any text, so such a case requires an error
      // but leaves its wording open.
      EXPECT_NE(err.Text().find(c.error_has), std::string::npos) << err.Text();
      break;
    case Outcome::kNull:
      EXPECT_TRUE(err.ok()) << err.Text();
      break;
  }
  // Nothing may have been written here, not even the members that were read correctly before a
  // late syntax error.
  if (c.outcome == Outcome::kUntouched || c.outcome == Outcome::kNull) {
    const Request expected = sentinel();
    EXPECT_EQ(request.Protocol, expected.Protocol);
    EXPECT_EQ(request.Method, expected.Method);
    EXPECT_EQ(paramsOf(request), paramsOf(expected));
    EXPECT_EQ(request.ID, expected.ID);
    return;
  }
  // Members missing from the message must come out empty, not keep the prefilled values: "{}"
  // turns the method "sentinel.method" into "" and the ID into nullopt.
  EXPECT_EQ(request.Protocol, c.protocol);
  EXPECT_EQ(request.Method, c.method);
  EXPECT_EQ(paramsOf(request), c.params);
  EXPECT_EQ(request.ID, c.id);
}

// Decoding ends with the first complete object, so whatever follows its closing brace is neither
// parsed nor reported. Unknown members are skipped whole, nested values included. An empty list
// gives present but empty parameters, and the ID "" keeps its two quotes because it is stored as
// JSON text.
TEST(ProtocolDecode, WellFormedRequests) {
  const DecodeCase cases[] = {
      {"full", R"({"protocol":"p","method":"svc.echo","params":["a","b"],"id":1})", Outcome::kClean,
       "p", "svc.echo", Params{{"a", "b"}}, "1"},
      {"empty object", "{}", Outcome::kClean, "", "", std::nullopt, std::nullopt},
      {"leading whitespace", " \t\r\n{\"method\":\"a.b\"}", Outcome::kClean, "", "a.b",
       std::nullopt, std::nullopt},
      {"whitespace inside", "{ \"method\" :\n\"a.b\" , \"params\" : [ \"x\" , \"y\" ] }",
       Outcome::kClean, "", "a.b", Params{{"x", "y"}}, std::nullopt},
      {"trailing garbage ignored", R"({"method":"a.b"} garbage {{{ "\)", Outcome::kClean, "", "a.b",
       std::nullopt, std::nullopt},
      {"second value ignored", R"({"method":"a.b"}{"method":"c.d"})", Outcome::kClean, "", "a.b",
       std::nullopt, std::nullopt},
      {"empty params", R"({"method":"a.b","params":[]})", Outcome::kClean, "", "a.b",
       Params{std::vector<std::string>{}}, std::nullopt},
      {"unknown members skipped", R"({"x":{"y":[1,{"z":null}]},"method":"a.b","jsonrpc":"2.0"})",
       Outcome::kClean, "", "a.b", std::nullopt, std::nullopt},
      {"empty strings", R"({"protocol":"","method":"","params":[""],"id":""})", Outcome::kClean, "",
       "", Params{{""}}, R"("")"},
  };
  for (const auto& c : cases) checkDecode(c);
}

TEST(ProtocolDecode, KeysMatchRegardlessOfLetterCase) {
  // Some literals are split in two because a C++ hex escape takes as many hex digits as follow it:
  // without the split, the d after \xB1 would be read as part of the escape.
  const DecodeCase cases[] = {
      {"METHOD", R"({"METHOD":"a.b"})", Outcome::kClean, "", "a.b", std::nullopt, std::nullopt},
      {"Method", R"({"Method":"a.b"})", Outcome::kClean, "", "a.b", std::nullopt, std::nullopt},
      {"mixed case all", R"({"PrOtOcOl":"p","mEtHoD":"a.b","PARAMS":["x"],"Id":7})",
       Outcome::kClean, "p", "a.b", Params{{"x"}}, "7"},
      {"ID", R"({"ID":"x"})", Outcome::kClean, "", "", std::nullopt, R"("x")"},
      {"long s folds to s", "{\"param\xC5\xBF\":[\"x\"]}", Outcome::kClean, "", "", Params{{"x"}},
       std::nullopt},
      {"long s as escape", R"({"PARAM\u017f":["x"]})", Outcome::kClean, "", "", Params{{"x"}},
       std::nullopt},
      {"escaped key", R"({"\u006dethod":"a.b"})", Outcome::kClean, "", "a.b", std::nullopt,
       std::nullopt},
      {"dotless i does not fold",
       "{\"\xC4\xB1"
       "d\":1}",
       Outcome::kClean, "", "", std::nullopt, std::nullopt},
      {"kelvin sign is not an ASCII letter of these names", "{\"metho\xE2\x84\xAA\":\"a.b\"}",
       Outcome::kClean, "", "", std::nullopt, std::nullopt},
      {"longer key", R"({"methods":"a.b","identifier":1})", Outcome::kClean, "", "", std::nullopt,
       std::nullopt},
      {"accented key", "{\"m\xC3\xA9thod\":\"a.b\"}", Outcome::kClean, "", "", std::nullopt,
       std::nullopt},
      {"invalid byte in key", "{\"method\xFF\":\"a.b\"}", Outcome::kClean, "", "", std::nullopt,
       std::nullopt},
      {"key with space", R"({"method ":"a.b"})", Outcome::kClean, "", "", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) checkDecode(c);
}

// Duplicates are judged after case folding, so "method" and "METHOD" are the same member and the
// later one counts, whichever spelling is exact. A later list replaces the earlier one entirely:
// three elements followed by ["d"] leave one, not "d" with two leftovers. A later null clears
// params and id.
TEST(ProtocolDecode, LastDuplicateWins) {
  const DecodeCase cases[] = {
      {"exact then folded", R"({"method":"a.b","METHOD":"c.d"})", Outcome::kClean, "", "c.d",
       std::nullopt, std::nullopt},
      {"folded then exact", R"({"METHOD":"c.d","method":"a.b"})", Outcome::kClean, "", "a.b",
       std::nullopt, std::nullopt},
      {"params replaced", R"({"params":["a","b","c"],"Params":["d"]})", Outcome::kClean, "", "",
       Params{{"d"}}, std::nullopt},
      {"id replaced", R"({"id":1,"ID":{"a":2}})", Outcome::kClean, "", "", std::nullopt,
       R"({"a":2})"},
      {"params then null", R"({"params":["a"],"params":null})", Outcome::kClean, "", "",
       std::nullopt, std::nullopt},
      {"id then null", R"({"id":1,"Id":null})", Outcome::kClean, "", "", std::nullopt,
       std::nullopt},
      {"null then id", R"({"id":null,"id":2})", Outcome::kClean, "", "", std::nullopt, "2"},
  };
  for (const auto& c : cases) checkDecode(c);
}

// Null means different things by type. For protocol and method it is no value at all, so "a.b"
// followed by null stays "a.b"; for params and id it means absent. Inside the list a null becomes
// an empty string, which keeps the positions of the elements after it.
TEST(ProtocolDecode, Nulls) {
  const DecodeCase cases[] = {
      {"all null", R"({"protocol":null,"method":null,"params":null,"id":null})", Outcome::kClean,
       "", "", std::nullopt, std::nullopt},
      {"null keeps earlier text",
       R"({"method":"a.b","protocol":"p","METHOD":null,"protocol":null})", Outcome::kClean, "p",
       "a.b", std::nullopt, std::nullopt},
      {"null elements are empty strings", R"({"params":[null,"x",null]})", Outcome::kClean, "", "",
       Params{{"", "x", ""}}, std::nullopt},
  };
  for (const auto& c : cases) checkDecode(c);
}

// A wrong type does not stop decoding: the member stays empty, or keeps the text of an earlier
// duplicate, and the rest is still filled. Only the first mismatch in message order is reported,
// so swapping params and protocol changes the error text. A bad element becomes an empty string in
// its place: ["a",2,"c"] gives "a", "", "c" and names params[1].
TEST(ProtocolDecode, WrongTypesAreLeftEmptyAndTheFirstIsReported) {
  const DecodeCase cases[] = {
      {"number as protocol", R"({"protocol":5,"method":"a.b","id":1})", Outcome::kMismatch, "",
       "a.b", std::nullopt, "1", "number into Request.protocol"},
      {"bool as method", R"({"method":true,"protocol":"p"})", Outcome::kMismatch, "p", "",
       std::nullopt, std::nullopt, "bool into Request.method"},
      {"array as method", R"({"method":["a.b"]})", Outcome::kMismatch, "", "", std::nullopt,
       std::nullopt, "array into Request.method"},
      {"object as params", R"({"params":{"a":"b"},"method":"a.b"})", Outcome::kMismatch, "", "a.b",
       std::nullopt, std::nullopt, "object into Request.params"},
      {"string as params", R"({"params":"a"})", Outcome::kMismatch, "", "", std::nullopt,
       std::nullopt, "string into Request.params"},
      {"number in second place", R"({"method":"a.b","params":["a",2,"c"]})", Outcome::kMismatch, "",
       "a.b", Params{{"a", "", "c"}}, std::nullopt, "number into Request.params[1]"},
      {"nested values in params", R"({"params":[["x"],{"y":1},false,"z"]})", Outcome::kMismatch, "",
       "", Params{{"", "", "", "z"}}, std::nullopt, "array into Request.params[0]"},
      {"first of several: params before protocol", R"({"params":[1],"protocol":{}})",
       Outcome::kMismatch, "", "", Params{{""}}, std::nullopt, "Request.params[0]"},
      {"first of several: protocol before params", R"({"protocol":{},"params":[1]})",
       Outcome::kMismatch, "", "", Params{{""}}, std::nullopt, "object into Request.protocol"},
      {"reported under the field's own name", R"({"PARAMS":[1.5e3]})", Outcome::kMismatch, "", "",
       Params{{""}}, std::nullopt, "Request.params[0]"},
      {"wrong type after a good duplicate", R"({"protocol":"a","protocol":5})", Outcome::kMismatch,
       "a", "", std::nullopt, std::nullopt, "Request.protocol"},
  };
  for (const auto& c : cases) checkDecode(c);
}

// Only the first value counts here too: "0123" is the number 0 followed by ignored text, so the
// complaint is about a number and not about syntax. A top-level null is accepted and changes
// nothing. An array must be complete before its type is reported, which is why "[1," ends in an
// end-of-input error.
TEST(ProtocolDecode, ValuesOtherThanObjects) {
  const DecodeCase cases[] = {
      {"array", R"(["method","a.b"])", Outcome::kUntouched, "", "", {}, {}, "array"},
      {"string", R"("a.b")", Outcome::kUntouched, "", "", {}, {}, "string"},
      {"number", "42", Outcome::kUntouched, "", "", {}, {}, "number"},
      {"number with garbage after", "0123", Outcome::kUntouched, "", "", {}, {}, "number"},
      {"bool", "true", Outcome::kUntouched, "", "", {}, {}, "bool"},
      {"null", "null", Outcome::kNull, "", "", {}, {}},
      {"null with garbage after", " null{", Outcome::kNull, "", "", {}, {}},
      {"incomplete array", "[1,", Outcome::kUntouched, "", "", {}, {}, "end of input"},
  };
  for (const auto& c : cases) checkDecode(c);
}

// A syntax error anywhere before the object's closing brace discards the whole message, including
// good members already read and a mismatch already found. Offsets count bytes from zero and point
// at the byte that cannot continue the text: in {"method":"a.b",} the comma is at 15 and the
// offending brace at 16.
TEST(ProtocolDecode, MalformedOrIncompleteFillsNothing) {
  const DecodeCase cases[] = {
      {"empty", "", Outcome::kUntouched, "", "", {}, {}, "empty"},
      {"whitespace only", " \r\n\t", Outcome::kUntouched, "", "", {}, {}, "empty"},
      {"not json", "hello", Outcome::kUntouched, "", "", {}, {}, "offset 0"},
      {"open brace", "{", Outcome::kUntouched, "", "", {}, {}, "end of input"},
      {"unterminated key", R"({"method)", Outcome::kUntouched, "", "", {}, {}, "end of input"},
      {"unterminated value",
       R"({"method":"a.)",
       Outcome::kUntouched,
       "",
       "",
       {},
       {},
       "end of input"},
      {"no closing brace",
       R"({"method":"a.b")",
       Outcome::kUntouched,
       "",
       "",
       {},
       {},
       "end of input"},
      {"trailing comma", R"({"method":"a.b",})", Outcome::kUntouched, "", "", {}, {}, "offset 16"},
      {"unquoted key", R"({method:"a.b"})", Outcome::kUntouched, "", "", {}, {}, "offset 1"},
      {"missing colon", R"({"method" "a.b"})", Outcome::kUntouched, "", "", {}, {}, "offset 10"},
      {"missing comma",
       R"({"method":"a.b" "id":1})",
       Outcome::kUntouched,
       "",
       "",
       {},
       {},
       "offset 16"},
      {"comma in params", R"({"params":["a",]})", Outcome::kUntouched, "", "", {}, {}, ""},
      {"missing comma in id", R"({"id":[1 2]})", Outcome::kUntouched, "", "", {}, {}, ""},
      {"leading zero in id", R"({"id":01})", Outcome::kUntouched, "", "", {}, {}, ""},
      {"bare decimal point", R"({"id":1.})", Outcome::kUntouched, "", "", {}, {}, ""},
      {"lone minus", R"({"id":-})", Outcome::kUntouched, "", "", {}, {}, ""},
      {"bad exponent", R"({"id":1e+})", Outcome::kUntouched, "", "", {}, {}, ""},
      {"short literal", R"({"id":tru})", Outcome::kUntouched, "", "", {}, {}, ""},
      {"long literal", R"({"id":nulll})", Outcome::kUntouched, "", "", {}, {}, ""},
      {"raw control byte in string",
       "{\"method\":\"a\x01.b\"}",
       Outcome::kUntouched,
       "",
       "",
       {},
       {},
       "string literal"},
      {"unknown escape", R"({"method":"a\q"})", Outcome::kUntouched, "", "", {}, {}, "escape"},
      {"bad unicode escape",
       R"({"method":"\u12G4"})",
       Outcome::kUntouched,
       "",
       "",
       {},
       {},
       "hexadecimal"},
      {"mismatched brackets", R"({"id":[1}})", Outcome::kUntouched, "", "", {}, {}, ""},
      {"single quotes", R"({'method':'a.b'})", Outcome::kUntouched, "", "", {}, {}, ""},
      {"late syntax error after good members",
       R"({"method":"a.b","params":["x"],"id":1,"z":[})",
       Outcome::kUntouched,
       "",
       "",
       {},
       {},
       ""},
      {"syntax error wins over an earlier mismatch",
       R"({"protocol":1,"method":})",
       Outcome::kUntouched,
       "",
       "",
       {},
       {},
       "offset 23"},
      {"byte order mark", "\xEF\xBB\xBF{}", Outcome::kUntouched, "", "", {}, {}, "offset 0"},
  };
  for (const auto& c : cases) checkDecode(c);
}

TEST(ProtocolDecode, StringsAreUnescapedAndRepaired) {
  struct Case {
    const char* name;
    std::string json;  // the JSON string literal, quotes included
    std::string text;
  };
  // The row with the nul character needs the s suffix: made from a plain literal, the string would
  // end at the nul.
  const Case cases[] = {
      {"short escapes", R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {"unicode escape", R"("\u00e9\u00E9\u20ac")", "\xC3\xA9\xC3\xA9\xE2\x82\xAC"},
      {"nul escape", R"("a\u0000b")", "a\0b"s},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("\ud800x")", kFFFD + "x"},
      {"high surrogate at the end", R"("\ud800")", kFFFD},
      {"lone low surrogate", R"("\udc00")", kFFFD},
      {"high then plain escape", R"("\ud800\u0041")", kFFFD + "A"},
      {"high then high then low", R"("\ud800\ud800\udc00")", kFFFD + "\xF0\x90\x80\x80"},
      {"low then high", R"("\udc00\ud800")", kFFFD + kFFFD},
      {"high then short escape", R"("\ud800\n")", kFFFD + "\n"},
      {"valid UTF-8 kept", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"truncated three-byte sequence", "\"\xE2\x82\"", kFFFD + kFFFD},
      {"truncated then ASCII",
       "\"\xE2\x82"
       "A\"",
       kFFFD + kFFFD + "A"},
      {"lone continuation",
       "\"a\x80"
       "b\"",
       "a" + kFFFD + "b"},
      {"0xFF", "\"\xFF\"", kFFFD},
      {"overlong slash", "\"\xC0\xAF\"", kFFFD + kFFFD},
      {"encoded surrogate", "\"\xED\xA0\x80\"", kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", kFFFD + kFFFD + kFFFD + kFFFD},
      {"truncated four-byte sequence", "\"\xF0\x9F\x98\"", kFFFD + kFFFD + kFFFD},
      {"DEL kept", "\"\x7F\"", "\x7F"},
      {"long plain text", "\"" + std::string(100, 'x') + "\\n" + std::string(40, 'y') + "\"",
       std::string(100, 'x') + "\n" + std::string(40, 'y')},
  };
  // The same literal is sent as the method and as the only parameter, since both must unescape and
  // repair alike although parameters are written straight into their wire form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    Error err = DecodeRequest("{\"method\":" + c.json + ",\"params\":[" + c.json + "]}", &request);
    EXPECT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(request.Method, c.text);
    // Guards the dereference on the next line.
    ASSERT_TRUE(request.Params.has_value());
    EXPECT_EQ(request.Params->List(), std::vector<std::string>{c.text});
  }
}

// The ID is kept as the bytes of the message, without parsing: a number too long for any integer
// type keeps its digits, escapes stay escaped and whitespace inside the value remains. Only
// whitespace around the value is dropped. Even an invalid byte passes through; it is the encoder
// that repairs it.
TEST(ProtocolDecode, IDKeepsItsExactText) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1})", "1"},
      {R"({"id" : 123456789012345678901234567890 })", "123456789012345678901234567890"},
      {R"({"id":-1.5e+3})", "-1.5e+3"},
      {R"({"id":{ "a" : [1, 2] }})", R"({ "a" : [1, 2] })"},
      {R"({"id":"x\u0041\n"})", R"("x\u0041\n")"},
      {R"({"id":"<&>"})", R"("<&>")"},
      {"{\"id\":\"\xFF\"}", "\"\xFF\""},
      {R"({"id":true,"method":"a.b"})", "true"},
      {R"({"id":[ ]})", "[ ]"},
  };
  for (const auto& [message, id] : cases) {
    SCOPED_TRACE(message);
    Request request;
    EXPECT_TRUE(DecodeRequest(message, &request).ok());
    EXPECT_EQ(request.ID, id);
  }
}

// Long lists are sized by a counting pass first; what they decode to must not depend on it.
TEST(ProtocolDecode, LongParamListsDecodeLikeShortOnes) {
  std::string many_params;
  std::vector<std::string> many;
  // Builds the JSON list and the expected strings side by side. Multiples of three are empty and
  // the rest carry their index, so 0, 1, 2, 3 give "", "p1", "p2", "". A lost or shifted element
  // therefore shows in the comparison.
  for (int i = 0; i < 30000; ++i) {
    if (i > 0) many_params += ",";
    if (i == 7) {
      many_params += "7";  // a mismatch keeps its place as an empty string
      many.emplace_back();
      continue;
    }
    many_params += i % 3 == 0 ? "\"\"" : "\"p" + std::to_string(i) + "\"";
    many.push_back(i % 3 == 0 ? "" : "p" + std::to_string(i));
  }
  // One element far larger than its neighbours, for a list whose size in bytes says little about
  // its number of elements.
  const std::string big_param(100000, 'x');
  const DecodeCase cases[] = {
      {"many params, one a number", R"({"method":"a.b","params":[)" + many_params + "]}",
       Outcome::kMismatch, "", "a.b", Params{many}, std::nullopt, "number into Request.params[7]"},
      {"one big param among small ones",
       R"({"method":"a.b","params":["s",")" + big_param + R"(", null ,"t"],"id":1})",
       Outcome::kClean, "", "a.b", Params{{"s", big_param, "", "t"}}, "1"},
      {"many params, the list unfinished",
       R"({"method":"a.b","params":[)" + many_params,
       Outcome::kUntouched,
       "",
       "",
       {},
       {},
       "end of input"},
      {"many params, a bad separator",
       R"({"method":"a.b","params":[)" + many_params + ";1]}",
       Outcome::kUntouched,
       "",
       "",
       {},
       {},
       "after array element"},
  };
  for (const auto& c : cases) checkDecode(c);
}

// What the decoder writes is the backend request itself: byte for byte what protobuf makes of
// the same parameters, escapes, unicode, nulls and mismatched elements included.
TEST(ProtocolDecode, ParamsAreTheBackendRequestsWireForm) {
  // The sizes cross the steps of protobuf's length prefix, which carries seven bits a byte: up to
  // 127 takes one byte, 200 takes two and 70000 takes three. A writer that reserved a fixed room
  // for the length would fail here.
  const std::string big(70000, 'b');
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"([])", {}},
      {R"(["", "", ""])", {"", "", ""}},
      {R"(["a\"b\\c\/\b\f\n\r\t"])", {"a\"b\\c/\b\f\n\r\t"}},
      {R"(["\u0000x\u20AC\uD83D\uDE00\uD800"])", {"\0x\xE2\x82\xAC\xF0\x9F\x98\x80"s + kFFFD}},
      {"[\"\xE2\x82\xAC \xFF\"]", {"\xE2\x82\xAC "s + kFFFD}},
      {R"([null, 1, true, {"a":["b"]}, ["c"], "d"])", {"", "", "", "", "", "d"}},
      {"[\"" + std::string(200, 'x') + "\",\"" + big + "\"]", {std::string(200, 'x'), big}},
  };
  for (const auto& [json, params] : cases) {
    SCOPED_TRACE(json.substr(0, 60));
    // The trace is cut at 60 characters, as the last case alone is over 70000 long.
    Request request;
    // A mismatched element is reported and keeps its place, as an empty parameter.
    const Error err = DecodeRequest(R"({"method":"svc.echo","params":)" + json + "}", &request);
    // The error is deliberately not checked: the row with mismatched elements reports one and the
    // other rows do not, while this test is only about the bytes.
    static_cast<void>(err);
    ASSERT_TRUE(request.Params.has_value());
    server_grpc::ServerInput expected;
    expected.set_target("svc");
    expected.set_method("echo");
    for (const auto& param : params) expected.add_params(param);
    // Moves the parameters out of the request, so nothing may read them from it afterwards.
    const std::string wire =
        server_grpc::EncodeInput("svc", "echo", std::move(*request.Params)).wire;
    // substr throws when its start lies beyond the end, so the length is settled first.
    ASSERT_GE(wire.size(), static_cast<size_t>(server_grpc::kMessagePrefixSize));
    // The encoded input begins with a message prefix that protobuf's serialization does not have;
    // the comparison starts after it.
    EXPECT_EQ(wire.substr(server_grpc::kMessagePrefixSize), expected.SerializeAsString());
  }
}

// An empty string in a repeated protobuf field is one tag byte and a zero length, so 200000 of
// them make 400000 bytes. The JSON spends three bytes on nearly each of them, two quotes and a
// comma, so the wire form must not grow beyond the message.
TEST(ProtocolDecode, AnEmptyParamTakesTwoBytes) {
  constexpr size_t kParams = 200000;
  std::string message = R"({"method":"a.b","params":[)";
  for (size_t i = 0; i < kParams; ++i) message += i ? ",\"\"" : "\"\"";
  message += "]}";
  Request request;
  Error err = DecodeRequest(message, &request);
  ASSERT_TRUE(err.ok()) << err.Text();
  ASSERT_TRUE(request.Params.has_value());
  // The count is kept next to the bytes and must agree with them.
  EXPECT_EQ(request.Params->count(), kParams);
  EXPECT_EQ(request.Params->bytes().size(), 2 * kParams);
}

// Over a million levels of brackets would exhaust the stack of a decoder that calls itself once
// per level. The steps cover the places where a nested value can stand: at the top, as the ID,
// under an unknown member and inside the parameters.
TEST(ProtocolDecode, DeepNestingIsSafe) {
  constexpr size_t kDepth = 1 << 20;
  Request request = sentinel();
  // Brackets that are never closed are a syntax error, so the prefilled request survives.
  Error err = DecodeRequest(std::string(kDepth, '['), &request);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(request.Method, "sentinel.method");

  // Now the nesting is well formed, and the error must be the one about the type: the value was
  // followed through to its last bracket.
  err = DecodeRequest(std::string(kDepth, '[') + std::string(kDepth, ']'), &request);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("array"), std::string::npos);

  const std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
  // As an ID the same nesting is legal, and its text must come back whole.
  err = DecodeRequest(R"({"method":"a.b","id":)" + nested + "}", &request);
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(request.ID, nested);

  // Each round opens an object and an array, 200000 levels in total, so the kinds of bracket
  // alternate and a plain depth count would not be enough to match them.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":[)";
  for (int i = 0; i < 100000; ++i) objects += "]}";
  // The nested value appears twice: once to be skipped as an unknown member and once as a
  // mismatched parameter, after which "p" must still be found as the second element.
  err = DecodeRequest(R"({"x":)" + objects + R"(,"params":[)" + objects + R"(,"p"]})", &request);
  ASSERT_FALSE(err.ok());  // the object in params is a mismatch, not a failure
  EXPECT_EQ(paramsOf(request), Params({"", "p"}));

  // The brace arrives while a million arrays are still open, so it closes the wrong kind.
  err = DecodeRequest(R"({"id":)" + std::string(kDepth, '[') + "}", &request);
  EXPECT_FALSE(err.ok());
}

// An error text may be printed as a line of its own, and a line break copied from the message
// would then start a second, made-up line. The marker is therefore placed where different errors
// arise: in place of a value, after a member, inside a key, after a backslash and in a broken
// literal.
TEST(ProtocolDecode, ErrorTextsDoNotQuoteTheMessage) {
  const std::string forged = "\n2024/01/01 00:00:00 FORGED";
  const std::string messages[] = {
      forged,
      R"({"method":"a.b")" + forged,
      R"({"method":"a.b",)" + forged,
      R"({"params":[)" + forged,
      "{\"FORGED" + forged + "\":1,\"params\":[1]}",
      R"({"method":"\)" + forged,
      R"({"id":tr)" + forged,
      "FORGED",
  };
  for (const auto& message : messages) {
    Request request;
    Error err = DecodeRequest(message, &request);
    ASSERT_FALSE(err.ok()) << message;
    EXPECT_EQ(err.Text().find("FORGED"), std::string::npos) << err.Text();
    // Control characters are ruled out one by one. The cast matters where char is signed: a byte
    // from 0x80 up would be negative and fail the comparison although it is no control character.
    for (char c : err.Text()) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << err.Text();
  }
}

// One response and its complete expected text. The responses are written as protocol, result,
// error, ID, in that order.
struct EncodeCase {
  const char* name;
  Response response;
  std::string json;
};

// Shortens the tables: without a third argument the status has no details.
RpcStatus status(int32_t code, std::string message, std::vector<StatusDetail> details = {}) {
  return RpcStatus{code, std::move(message), std::move(details)};
}

// Protocol is written even when empty, while result, error and ID appear only when present, so an
// empty result still gives "result":"". Within an error, code and message are written even when 0
// or empty. Its data follows the opposite rule: a zero code, an empty message and empty details
// are left out, down to a bare {}.
TEST(ProtocolEncode, ExactBytes) {
  // Used for both the error's message and the status inside it, which the expected text repeats in
  // two places.
  const std::string unavailable = "grpc: the connection is unavailable";
  // The detail values run through the base64 paddings: "f" gives Zg==, "fo" gives Zm8= and "foo"
  // gives Zm9v. The bytes FF FE give //4=, which shows the standard alphabet and a slash left
  // unescaped.
  const EncodeCase cases[] = {
      {"empty result with id",
       {"p", "", std::nullopt, "1"},
       R"({"protocol":"p","result":"","id":1})"},
      {"no id", {"", "x", std::nullopt, std::nullopt}, R"({"protocol":"","result":"x"})"},
      {"neither result nor error",
       {"p", std::nullopt, std::nullopt, std::nullopt},
       R"({"protocol":"p"})"},
      {"result with <>&",
       {"", "<a href=\"x\">&amp;</a>", std::nullopt, std::nullopt},
       R"({"protocol":"","result":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e"})"},
      {"internal error without data",
       {"p", std::nullopt, RpcError{ErrorCodeInternalError, "pool closed", std::nullopt}, "7"},
       R"({"protocol":"p","error":{"code":-32603,"message":"pool closed"},"id":7})"},
      {"server error without details",
       {"p", std::nullopt,
        RpcError{ErrorCodeServerError, "rpc error: code = Unavailable desc = " + unavailable,
                 status(14, unavailable)},
        "1"},
       R"({"protocol":"p","error":{"code":-32000,"message":"rpc error: code = Unavailable desc = )"
       R"(grpc: the connection is unavailable","data":{"code":14,"message":"grpc: the )"
       R"(connection is unavailable"}},"id":1})"},
      {"details with base64",
       {"", std::nullopt,
        RpcError{ErrorCodeServerError, "m",
                 status(3, "bad",
                        {{"type.googleapis.com/google.rpc.ErrorInfo",
                          "\x0a\x03"
                          "abc"},
                         {"", "f"},
                         {"t", ""},
                         {"", ""},
                         {"u", "fo"},
                         {"v", "foo"},
                         {"w", "\xFF\xFE"}})},
        std::nullopt},
       R"({"protocol":"","error":{"code":-32000,"message":"m","data":{"code":3,"message":"bad",)"
       R"("details":[{"type_url":"type.googleapis.com/google.rpc.ErrorInfo","value":"CgNhYmM="},)"
       R"({"value":"Zg=="},{"type_url":"t"},{},{"type_url":"u","value":"Zm8="},)"
       R"({"type_url":"v","value":"Zm9v"},{"type_url":"w","value":"//4="}]}}})"},
      {"zero status code and empty message left out",
       {"", std::nullopt, RpcError{ErrorCodeServerError, "", status(0, "")}, std::nullopt},
       R"({"protocol":"","error":{"code":-32000,"message":"","data":{}}})"},
      {"only details",
       {"", std::nullopt, RpcError{1, "", status(0, "", {{"x", ""}})}, std::nullopt},
       R"({"protocol":"","error":{"code":1,"message":"","data":{"details":[{"type_url":"x"}]}}})"},
      {"negative status code",
       {"", std::nullopt, RpcError{0, "", status(-5, "")}, std::nullopt},
       R"({"protocol":"","error":{"code":0,"message":"","data":{"code":-5}}})"},
      {"extreme error codes",
       {"", std::nullopt, RpcError{INT64_MIN, "", std::nullopt}, std::nullopt},
       R"({"protocol":"","error":{"code":-9223372036854775808,"message":""}})"},
      {"escaped status texts",
       {"", std::nullopt, RpcError{1, "a<b\n", status(2, "\"q\"\t", {{"<t>", ""}})}, std::nullopt},
       R"({"protocol":"","error":{"code":1,"message":"a\u003cb\n","data":{"code":2,)"
       R"("message":"\"q\"\t","details":[{"type_url":"\u003ct\u003e"}]}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    Error err = EncodeResponse(c.response, &out);
    EXPECT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(out, c.json);
  }
}

TEST(ProtocolEncode, TextEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"\\\n\r\t", R"("\"\\\n\r\t")"},
      {"\b\f\x01\x1f", R"("\u0008\u000c\u0001\u001f")"},
      {"a\0b"s, R"("a\u0000b")"},
      {"\x7F/", "\"\x7F/\""},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xE2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"\xFF", R"("\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {std::string(33, 'x') + "<" + std::string(20, 'y'),
       "\"" + std::string(33, 'x') + "\\u003c" + std::string(20, 'y') + "\""},
  };
  for (const auto& [text, json] : cases) {
    SCOPED_TRACE(json);
    std::string out;
    EXPECT_TRUE(EncodeResponse({"", text, std::nullopt, std::nullopt}, &out).ok());
    EXPECT_EQ(out, R"({"protocol":"","result":)" + json + "}");
  }
}

// The ID is copied as JSON, not as a string: whitespace between tokens goes, as in { "a" : [1, 2]
// } becoming {"a":[1,2]}, while spaces inside strings stay. Numbers and existing escapes keep
// their spelling. Within strings the same characters are escaped and the same invalid bytes
// replaced as in other text.
TEST(ProtocolEncode, IDIsCompacted) {
  const std::pair<std::string, std::string> cases[] = {
      {"1", "1"},
      {" 5 ", "5"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {R"({ "a" : [1, 2] })", R"({"a":[1,2]})"},
      {"[ true ,\n\tfalse ,\r\nnull ]", "[true,false,null]"},
      {R"("x\u0041\n")", R"("x\u0041\n")"},
      {R"(" a b ")", R"(" a b ")"},
      {R"("a\"b c\\")", R"("a\"b c\\")"},
      {R"("<&>")", R"("\u003c\u0026\u003e")"},
      {R"({"<":">"})", R"({"\u003c":"\u003e"})"},
      {"\"a\xE2\x80\xA8 b\xE2\x80\xA9\"", R"("a\u2028 b\u2029")"},
      {"\"\xFF\xE2\x82 \xC3\xA9\"", "\"\\ufffd\\ufffd\\ufffd \xC3\xA9\""},
      {"[\"\xED\xA0\x80\", \"\xF0\x9F\x98\x80\"]",
       "[\"\\ufffd\\ufffd\\ufffd\",\"\xF0\x9F\x98\x80\"]"},
      {"-1.5e+3", "-1.5e+3"},
  };
  for (const auto& [id, json] : cases) {
    SCOPED_TRACE(id);
    std::string out;
    EXPECT_TRUE(EncodeResponse({"p", "r", std::nullopt, id}, &out).ok());
    EXPECT_EQ(out, R"({"protocol":"p","result":"r","id":)" + json + "}");
  }
}

// An ID must be exactly one JSON value, so empty text, two values or a raw line break inside a
// string make encoding fail. The ID comes last in the output, so a failure found there must not
// leave the members before it in the buffer.
TEST(ProtocolEncode, InvalidIDFailsAndLeavesOutputAsItWas) {
  const std::string ids[] = {"", " ", "1 2", "{", R"({"a":1,})", "01", "'x'", "\"a\nb\""};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    std::string out = "before";
    Error err = EncodeResponse({"p", "r", std::nullopt, id}, &out);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(out, "before");
  }
}

// Output is added after what the buffer already holds, here "x" and then a first response.
// Clearing the buffer is left to the caller.
TEST(ProtocolEncode, AppendsAndReusesTheBuffer) {
  std::string out = "x";
  ASSERT_TRUE(EncodeResponse({"a", "b", std::nullopt, std::nullopt}, &out).ok());
  ASSERT_TRUE(EncodeResponse({"c", "d", std::nullopt, "2"}, &out).ok());
  EXPECT_EQ(out, R"(x{"protocol":"a","result":"b"}{"protocol":"c","result":"d","id":2})");
  out.clear();
  // Read after the clear, so the comparison covers only what encoding does. The next response is
  // shorter than the earlier contents, so it must fit without a new allocation.
  const size_t capacity = out.capacity();
  ASSERT_TRUE(EncodeResponse({"a", "b", std::nullopt, std::nullopt}, &out).ok());
  EXPECT_EQ(out.capacity(), capacity);
}

// The encoder's counterpart to the deep decoding test: compacting an ID must not use stack for
// each level either. The unclosed variant fails only at the very end of a long ID, and the output
// must still be empty.
TEST(ProtocolEncode, DeeplyNestedIDIsSafe) {
  constexpr size_t kDepth = 1 << 20;
  const std::string id = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string out;
  ASSERT_TRUE(EncodeResponse({"", "", std::nullopt, id}, &out).ok());
  EXPECT_EQ(out, R"({"protocol":"","result":"","id":)" + id + "}");
  out.clear();
  EXPECT_FALSE(EncodeResponse({"", "", std::nullopt, std::string(kDepth, '[')}, &out).ok());
  EXPECT_TRUE(out.empty());
}

// Joins the rules of both directions: leading whitespace, a capitalized key and trailing text are
// accepted, the ID keeps its spaces in the request, and only encoding compacts it and turns < and
// > into escapes.
TEST(Protocol, RequestRoundTrip) {
  Request request;
  ASSERT_TRUE(DecodeRequest(R"( {"protocol":"p<1>","Method":"svc.echo","params":["a","b"],)"
                            R"("id": { "k" : "<v>", "n" : [1, 2.5] } } trailing)",
                            &request)
                  .ok());
  std::string out;
  ASSERT_TRUE(
      EncodeResponse({request.Protocol, "svc.echo(a,b)", std::nullopt, request.ID}, &out).ok());
  // The first piece needs the delimiter j because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(out, R"j({"protocol":"p\u003c1\u003e","result":"svc.echo(a,b)",)j"
                 R"("id":{"k":"\u003cv\u003e","n":[1,2.5]}})");
}

// The message is the error's own text, and the data is what the third argument gives; with nullopt
// the error has no data.
TEST(Protocol, NewError) {
  const RpcStatus backend = status(14, "down", {{"t", "v"}});
  RpcError e =
      NewError(ErrorCodeServerError,
               Error::WithDetail("rpc error: code = Unavailable desc = down", backend), backend);
  EXPECT_EQ(e.Code, -32000);
  EXPECT_EQ(e.Message, "rpc error: code = Unavailable desc = down");
  ASSERT_TRUE(e.Data.has_value());
  EXPECT_EQ(e.Data->code, 14);
  EXPECT_EQ(e.Data->details.size(), 1u);

  e = NewError(ErrorCodeInternalError, Error::New("no backend"), std::nullopt);
  EXPECT_EQ(e.Code, -32603);
  EXPECT_EQ(e.Message, "no backend");
  EXPECT_FALSE(e.Data.has_value());
}

}  // namespace
}  // namespace morvalen::server
