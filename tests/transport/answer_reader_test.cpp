// The answer reader alone, fed bytes in pieces of every size: what it hands on, what it
// refuses, and how much it holds while a server floods it.
#include "transport/answer_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tablora::transport {
namespace {

struct Read {
  std::string outcome;  // "done", "more" (the text ran out), or why it was refused
  int status = 0;
  std::string line;
  std::vector<std::string> headers;
  std::string body;
  bool reusable = false;
  std::size_t peak = 0;
};

// Feeds `text` in pieces of `piece` bytes; `closed`: the stream ends after it.
Read feed(const std::string& text, std::size_t piece, bool closed = true, bool bodiless = false, AnswerLimits limits = {}) {
  Read r;
  Sink sink{.status = [&r](int code, std::string_view line) {
              r.status = code;
              r.line = line;
            },
            .header = [&r](std::string_view name, std::string_view value) {
              r.headers.push_back(std::string(name) + ": " + std::string(value));
            },
            .body = [&r](std::string_view piece) {
              r.body.append(piece);
              return true;
            }};
  AnswerReader reader(sink, bodiless, limits);
  std::size_t at = 0;
  for (;;) {
    AnswerReader::Outcome step = reader.parse();
    if (step && *step == AnswerReader::Step::More && at == text.size()) step = closed ? reader.ended() : step;
    r.peak = reader.peakBytes();
    if (!step) {
      r.outcome = step.error();
      return r;
    }
    if (*step == AnswerReader::Step::Done || at == text.size()) {
      r.outcome = *step == AnswerReader::Step::Done ? "done" : "more";
      r.reusable = reader.reusable();
      return r;
    }
    auto room = reader.space();
    std::size_t n = std::min({piece, room.size(), text.size() - at});
    std::copy_n(text.data() + at, n, static_cast<char*>(room.data()));
    at += n;
    reader.received(n);
  }
}

TEST(AnswerReader, ReadsFramingAsItArrivesInAnyPieces) {
  struct Case {
    std::string name, text;
    std::string outcome;
    int status;
    std::string body;
    bool reusable;
    bool closed = true;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "done", 200, "hello", true},
      {"no reason phrase", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", "done", 404, "", true},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n6\r\n world\r\n0;x\r\nT: 1\r\n\r\n", "done",
       200, "hello world", true},
      {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "done", 200, "ok",
       true},
      {"103 Early Hints first",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 103\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
       "done", 201, "", true},
      {"delimited by the close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", "done", 200, "until the end", false},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "done", 200, "ok", false},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", "done", 200, "ok", false},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "partial message", 200, "hel", false},
      {"cut short in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "partial message", 200, "hel",
       false},
      {"no answer at all", "", "end of file", 0, "", false},
      {"cut in the status line", "HTTP/1.1 20", "end of file", 0, "", false},
      {"cut after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", "end of file", 0, "", false},
      {"switching protocols unasked", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
       "the server switched protocols unasked (101)", 0, "", false},
      {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       "the answer is chunked more than once", 200, "", false},
      {"chunked twice in two fields", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "bad Transfer-Encoding", 200, "", false},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "bad chunk", 200, "", false},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "bad version", 0, "", false},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Read r = feed(c.text, piece, c.closed);
      EXPECT_EQ(r.outcome, c.outcome);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.reusable, c.reusable);
    }
  }
}

TEST(AnswerReader, HandsOnTheFinalAnswersLineAndFieldsOnly) {
  Read r = feed("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 404\r\nA: 1\r\nB:  two \r\nContent-Length: 0\r\n\r\n", 5);
  EXPECT_EQ(r.line, "HTTP/1.1 404");
  EXPECT_EQ(r.headers, (std::vector<std::string>{"A: 1", "B: two", "Content-Length: 0"}));
  Read head = feed("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", 4, false, true);
  EXPECT_EQ(head.outcome, "done");
  EXPECT_TRUE(head.reusable);
  // Bytes that came with the answer but after it: no request asked for them.
  Read extra = feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n", 1 << 20, false);
  EXPECT_EQ(extra.body, "ok");
  EXPECT_FALSE(extra.reusable);
}

// A server that never ends a line, a header, a chunk-size line or its trailers, or that
// never stops sending interim answers, gets a clear refusal once it passes its bound;
// what the reader holds stays near that bound whatever the server sends.
TEST(AnswerReader, RefusesFloodsWithinItsBounds) {
  const AnswerLimits small{.head = 8192, .chunkLine = 256, .interim = 5};
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string flood(1 << 20, 'a');
  std::string interim;
  for (int i = 0; i < 6; ++i) interim += "HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n";
  struct Case {
    std::string name, text, refusal;
  };
  const Case cases[] = {
      {"status line", "HTTP/1.1 200 " + flood, "a status line over 8192 bytes"},
      {"header fields", "HTTP/1.1 200 OK\r\nX: " + flood, "a header section over 8192 bytes"},
      {"many header fields", "HTTP/1.1 200 OK\r\n" + [] {
         std::string many;
         for (int i = 0; i < 2000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
         return many;
       }(), "a header section over 8192 bytes"},
      {"chunk extension", chunked + "5;" + flood, "a chunk-size line over 256 bytes"},
      {"chunk-size digits", chunked + std::string(1 << 20, '0'), "a chunk-size line over 256 bytes"},
      {"chunk-size digits after a chunk", chunked + "2\r\nok\r\n" + std::string(1 << 20, '0'), "a chunk-size line over 256 bytes"},
      {"trailers", chunked + "0\r\nT: " + flood, "header fields and trailers over 8192 bytes"},
      {"many trailers", chunked + "0\r\n" + [] {
         std::string many;
         for (int i = 0; i < 2000; ++i) many += "T-" + std::to_string(i) + ": v\r\n";
         return many;
       }(), "header fields and trailers over 8192 bytes"},
      {"interim answers", interim + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "more than 5 interim answers"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1000}, std::size_t{1} << 20}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Read r = feed(c.text, piece, false, false, small);
      EXPECT_EQ(r.outcome, c.refusal);
      EXPECT_LE(r.peak, std::size_t{256} * 1024) << "held " << r.peak << " bytes";
    }
  }
  // The defaults hold a header section of a mebibyte and no more.
  Read r = feed("HTTP/1.1 200 OK\r\nX: " + std::string(4 << 20, 'a'), 1 << 16, false);
  EXPECT_EQ(r.outcome, "a header section over 1048576 bytes");
  EXPECT_LE(r.peak, std::size_t{2} << 20);
}

}  // namespace
}  // namespace tablora::transport
