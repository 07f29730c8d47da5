/*
 * Pins the exact results of the base helpers: JSON text, formatting, errors, flags, hashes, ids,
 * times and UTF-8 handling. Many of the tests run a table of inputs and wanted results through one
 * function and name the input on failure. The tests share no fixture, but the one for local times
 * changes TZ for the whole process and clears it again at its end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "collector/base/control_chars.hpp"
#include "collector/base/error.hpp"
#include "collector/base/flags.hpp"
#include "collector/base/json.hpp"
#include "collector/base/sha256.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/base/time.hpp"
#include "collector/base/utf8.hpp"

namespace base {
namespace {

TEST(JsonString, EscapesByTheOutputRules) {
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\u2028sep\u2029", R"("line\u2028sep\u2029")"},
      {"bad\xff\xfe byte", R"("bad\ufffd\ufffd byte")"},
      {"cut \xe4\xb8", R"("cut \ufffd\ufffd")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"tab\tnl\ncr\r\x01", R"("tab\tnl\ncr\r\u0001")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"中文／全形：", "\"中文／全形：\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.In);
    EXPECT_EQ(out, c.Want) << "input: " << Quote(c.In);
  }
}

// Values print with the fewest digits that read back to the same double, so 0.1 + 0.2 needs all of
// 0.30000000000000004. Plain decimals run from 1e-6 up to, but not including, 1e21. Outside that
// range an exponent of at least two digits is used, as in 1e-07.
TEST(JsonNumber, ShortestRoundTripWithPlainDecimalRange) {
  struct Case {
    double In;
    std::string Want;
  } cases[] = {
      {0.4, "0.4"},
      {0.25, "0.25"},
      {1, "1"},
      {0, "0"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-07"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.In), c.Want) << c.In;
}

TEST(JsonWriter, IndentedNestingAndEmptyContainers) {
  // The argument is the indent per level; 0, as in the next test, puts everything on one line with
  // no spaces.
  JsonWriter w(2);
  w.BeginObject();
  w.Field("a", 1);
  w.Key("list").BeginArray().String("x").Int(2).EndArray();
  w.Key("empty_list").BeginArray().EndArray();
  w.Key("empty_obj").BeginObject().EndObject();
  // The OmitEmpty and OmitZero calls write neither key nor comma for an empty or zero value, so
  // "gone" and "zero" are absent from the text below, while 0.4 is written.
  w.StringOmitEmpty("gone", "");
  w.IntOmitZero("zero", 0);
  w.DoubleOmitZero("ratio", 0.4);
  w.Key("nested").BeginObject().Field("b", true).EndObject();
  w.EndObject();
  EXPECT_EQ(w.Str(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    2\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_obj\": {},\n"
            "  \"ratio\": 0.4,\n"
            "  \"nested\": {\n"
            "    \"b\": true\n"
            "  }\n"
            "}");
}

TEST(JsonWriter, CompactForm) {
  JsonWriter w(0);
  w.BeginObject().Field("k", "v<").Key("n").BeginArray().Int(1).Null().EndArray().EndObject();
  EXPECT_EQ(w.Str(), R"({"k":"v\u003c","n":[1,null]})");
}

// A precision on %s counts code points, not bytes: %.2s keeps 中文, which is six bytes. %x prints
// two digits per byte, so 01 keeps its zero. An argument that is not there leaves a marker in the
// text and does not stop the formatting.
TEST(Sprintf, Verbs) {
  Error cause = Error::New("open x: no such file or directory");
  struct Case {
    std::string Got, Want;
  } cases[] = {
      {Sprintf("%s=%d", "a", 42), "a=42"},
      {Sprintf("%v %v %v", 1.5, true, int64_t{-3}), "1.5 true -3"},
      {Sprintf("%q", "a\"b\n中"), "\"a\\\"b\\n中\""},
      {Sprintf("%x", std::string_view("\x01\xab")), "01ab"},
      {Sprintf("%.0f%%", 40.0), "40%"},
      {Sprintf("%.2s|", "中文字"), "中文|"},
      {Sprintf("讀 config 失敗：%w", cause), "讀 config 失敗：open x: no such file or directory"},
      {Sprintf("%d", size_t{7}), "7"},
      {Sprintf("%s %s", "one"), "one %!s(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Got, c.Want);
}

// Is() compares identity, not content: same_text has the sentinel's text and kind and still does
// not match. Both the identity and the kind must survive two layers, the %w inside Errorf and the
// Wrap around it. Wrap joins its text to the cause with a full-width colon.
TEST(Error, WrapKeepsCauseByIdentityAndKind) {
  static const Error sentinel = Error::New("no text", ErrorKind::Parse);
  Error same_text = Error::New("no text", ErrorKind::Parse);
  Error wrapped = Error::Wrap("轉換失敗", Errorf("讀檔 %s: %w", "a.pdf", sentinel));
  EXPECT_EQ(wrapped.Message(), "轉換失敗：讀檔 a.pdf: no text");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(same_text));
  EXPECT_TRUE(wrapped.IsKind(ErrorKind::Parse));
  EXPECT_FALSE(Error::New("x").Is(sentinel));
}

// One dash or two are equal, and a value follows "=" or comes as the next argument. Parsing stops
// at the first argument that is no flag, so "x" sends "--root /c" to Rest and root stays "/b". A
// "--" also ends the flags and is itself dropped. A bool never takes the next argument: "-dry-run
// false" sets it to true and leaves "false" in Rest.
TEST(Flags, ParsesByTheCommandLineRules) {
  struct Case {
    std::vector<std::string> Args;
    FlagSet::Outcome::Verdict Want;
    std::string Root;
    double Ratio;
    bool Dry;
    std::vector<std::string> Rest;
    std::string Message;
  } cases[] = {
      {{"--root", "/a", "-max-removed-ratio=0.2", "--dry-run"},
       FlagSet::Outcome::Verdict::Ok,
       "/a",
       0.2,
       true,
       {},
       ""},
      {{"-root=/b", "--dry-run=false", "x", "--root", "/c"},
       FlagSet::Outcome::Verdict::Ok,
       "/b",
       0.4,
       false,
       {"x", "--root", "/c"},
       ""},
      {{"--", "-root", "/a"}, FlagSet::Outcome::Verdict::Ok, "", 0.4, false, {"-root", "/a"}, ""},
      {{"-dry-run", "false"}, FlagSet::Outcome::Verdict::Ok, "", 0.4, true, {"false"}, ""},
      {{"-h"}, FlagSet::Outcome::Verdict::Help, "", 0.4, false, {}, ""},
      {{"--help"}, FlagSet::Outcome::Verdict::Help, "", 0.4, false, {}, ""},
      {{"-nope"},
       FlagSet::Outcome::Verdict::Error,
       "",
       0.4,
       false,
       {},
       "flag provided but not defined: -nope"},
      {{"-root"}, FlagSet::Outcome::Verdict::Error, "", 0.4, false, {}, "flag needs an argument: -root"},
      {{"-max-removed-ratio", "abc"},
       FlagSet::Outcome::Verdict::Error,
       "",
       0.4,
       false,
       {},
       "invalid value \"abc\" for flag -max-removed-ratio: parse error"},
      {{"---x"}, FlagSet::Outcome::Verdict::Error, "", 0.4, false, {}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    // A new set for each case, so values parsed in one row cannot show up in the next.
    FlagSet flags("collector");
    // The pointers hold the defaults until Parse writes through them.
    std::string* root = flags.String("root", "", "root help");
    double* ratio = flags.Float("max-removed-ratio", 0.4, "ratio help");
    bool* dry = flags.Bool("dry-run", false, "dry help");
    auto out = flags.Parse(c.Args);
    std::string label = c.Args.empty() ? "" : c.Args[0];
    EXPECT_EQ(out.Kind, c.Want) << label;
    EXPECT_EQ(out.Message, c.Message) << label;
    // For Help and Error rows only the verdict and message are compared; their other columns are
    // fillers.
    if (c.Want != FlagSet::Outcome::Verdict::Ok) continue;
    EXPECT_EQ(*root, c.Root) << label;
    EXPECT_DOUBLE_EQ(*ratio, c.Ratio) << label;
    EXPECT_EQ(*dry, c.Dry) << label;
    EXPECT_EQ(out.Rest, c.Rest) << label;
  }
}

// Flags are listed by name, not in the order they were added: root comes first here and last in
// the text. A default is shown only when it is not empty or false, strings in quotes, and a bool
// has no type word.
TEST(Flags, UsageListsFlagsSortedWithDefaults) {
  FlagSet flags("collector");
  flags.String("root", "", "根");
  flags.Float("max-removed-ratio", 0.4, "門檻");
  flags.Bool("dry-run", false, "試跑");
  flags.String("mode", "fast", "模式");
  EXPECT_EQ(flags.Usage(),
            "Usage of collector:\n"
            "  -dry-run\n    \t試跑\n"
            "  -max-removed-ratio float\n    \t門檻 (default 0.4)\n"
            "  -mode string\n    \t模式 (default \"fast\")\n"
            "  -root string\n    \t根\n");
}

TEST(Sha256, KnownDigestsAndStreaming) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  // Feeding "ab" and then "c" must give the digest of "abc", so the split between updates must not
  // matter.
  h.Update("ab");
  h.Update("c");
  EXPECT_EQ(h.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UUID, Version4Form) {
  // The ids are random, so one sample could pass by luck; fifty make a wrong fixed bit very likely
  // to show.
  for (int i = 0; i < 50; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[8], '-');
    EXPECT_EQ((*id)[14], '4');
    // The variant sets the top two bits of this digit to 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
  }
}

TEST(Time, RFC3339WithOffsetOrZ) {
  setenv("TZ", "UTC", 1);
  // The C library rereads TZ here; it has to follow each change so that local time uses the new
  // zone.
  tzset();
  EXPECT_EQ(FormatRFC3339Local(1785343625), "2026-07-29T16:47:05Z");
  setenv("TZ", "Asia/Taipei", 1);
  tzset();
  // 16:47:05 UTC plus eight hours is 00:47:05 on the next day, so the date must move with the
  // clock.
  EXPECT_EQ(FormatRFC3339Local(1785343625), "2026-07-30T00:47:05+08:00");
  EXPECT_EQ(FormatLocalHourMinute(1785343625), "00:47");
  // West of UTC, across the day and year boundary, with and without
  // daylight saving, and before 1970.
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Local(1785343625), "2026-07-29T12:47:05-04:00");
  EXPECT_EQ(FormatRFC3339Local(1767229200), "2025-12-31T20:00:00-05:00");
  // One day before the epoch is 1969-12-31T00:00:00Z, and five hours earlier falls on the 30th.
  EXPECT_EQ(FormatRFC3339Local(-86400), "1969-12-30T19:00:00-05:00");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // The offset's minutes count too: 16:47 plus 5:30 is 22:17.
  EXPECT_EQ(FormatRFC3339Local(1785343625), "2026-07-29T22:17:05+05:30");
  unsetenv("TZ");
  tzset();
}

TEST(Time, ParseRFC3339) {
  // Different offsets must give the same second: 22:47:05+08:00 and 10:47:05-04:00 are both
  // 14:47:05Z. A fraction is rounded down, not towards zero, so half a second before the epoch is
  // -1. The date is checked against the calendar, which allows 29 February in 2024 but not in
  // 2026, and an offset must be Z or have the form +08:00.
  const int64_t base = 1785336425;  // 2026-07-29T14:47:05Z
  struct Case {
    const char* Text;
    std::optional<int64_t> Unix;
  } cases[] = {
      {"2026-07-29T22:47:05+08:00", base},
      {"2026-07-29T14:47:05Z", base},
      {"2026-07-29T10:47:05-04:00", base},
      {"2026-07-29T14:47:05.5Z", base},
      {"2026-07-29T14:47:05.123456789123Z", base},
      {"1969-12-31T23:59:59.5Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-07-29 14:47:05Z", std::nullopt},
      {"2026-07-29T14:47:05", std::nullopt},
      {"2026-07-29T14:47:05.Z", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-07-29T24:00:00Z", std::nullopt},
      {"2026-07-29T14:47:05+0800", std::nullopt},
      {"2026-07-29T14:47:05+08", std::nullopt},
      {"2026-07-29T14:47:05Zjunk", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRFC3339(c.Text), c.Unix) << c.Text;
  // The Instant form keeps the fraction that ParseRFC3339 drops.
  EXPECT_EQ(*ParseRFC3339Instant("2026-07-29T14:47:05.5Z") - *ParseRFC3339Instant("2026-07-29T14:47:05Z"),
            std::chrono::milliseconds(500));
}

TEST(UTF8, CutsByCodePoints) {
  EXPECT_EQ(TruncateRunes("中文abc", 3), "中文a");
  EXPECT_EQ(TruncateRunes("ab", 5), "ab");
  // An invalid byte counts as one code point.
  EXPECT_EQ(RuneCount("中\xff"), 2u);
  // The bytes ef bf bd are U+FFFD, the replacement character.
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_FALSE(IsValidUTF8("\xc0\x80"));  // overlong
}

TEST(UTF8, TrimsUnicodeWhiteSpace) {
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {
      {"\u3000u@x\u3000", "u@x"},
      {"\u00a0 \t中文\u2028\n", "中文"},
      {"a\u3000b", "a\u3000b"},              // inside stays
      {"\u200b中\u200b", "\u200b中\u200b"},  // zero-width space is no white space
      {"\xff \u3000", "\xff"},               // invalid bytes are kept, not trimmed past
      {"\u3000\u00a0", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.In), c.Want) << c.In;
}

// What a model or a service sends is stored without anything a terminal or
// a parser would act on; the text around it, line breaks and tabs stay.
TEST(StripControlChars, DropsControlsAndWholeEscapeSequences) {
  struct Case {
    std::string In;
    bool KeepLines;
    std::string Want;
  } cases[] = {
      {"plain 文字", true, "plain 文字"},
      {std::string("a\0b\x01"
                   "c\x07"
                   "d\x7f",
                   9),
       true, "abcd"},
      {"line\n\tindent\r\n", true, "line\n\tindent\n"},
      {"v1\n2", false, "v12"},
      {"\x1b[31mred\x1b[0m", true, "red"},
      {"\x1b[1;38;5;200mx", true, "x"},
      {"\x1b]0;title\x07"
       "after",
       true, "after"},
      {"\x1b]8;;http://x\x1b\\link", true, "link"},
      {"\x1b("
       "Bz",
       true, "z"},
      {"c1\xc2\x9b"
       "zone\xc2\xa0"
       "nbsp",
       true,
       "c1zone\xc2\xa0"
       "nbsp"},
      {"cut\x1b[", true, "cut"},
      {"cut\x1b", true, "cut"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripControlChars(c.In, c.KeepLines), c.Want) << c.In;
}

}  // namespace
}  // namespace base
