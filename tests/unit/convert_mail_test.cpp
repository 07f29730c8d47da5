/*
 * Tests reading mail, from single encoded strings up to whole messages. The first tests cover the
 * decoding steps, DecodeCharset for bytes under a label and DecodeHeaderValue for header fields.
 * The later ones pass complete messages to ConvertToText, where the file name's extension selects
 * the reader: .eml for MIME text, .msg for Outlook's compound files. Together they fix the output
 * layout of header lines, body, a list of attachment names and then a section for each attachment
 * that could be converted. Nesting limits, truncated input and very repetitive input are covered
 * as well.
 */
#include "collector/convert/mail.hpp"

#include <gtest/gtest.h>

#include "collector/convert/convert.hpp"
#include "collector/convert/encoding.hpp"
#include "tests/support/cfb_builder.hpp"

namespace collector {
namespace {

// Every charset label a mail here may carry reads "中文" (or its test word).
TEST(ConvertMailTest, CharsetLabels) {
  // Labels match whatever their case, and with quotes or an x- prefix around them. Bytes that
  // cannot be decoded never fail the call: they turn into U+FFFD and the text before them is kept,
  // so A4 A4 FF under big5 gives 中 and one replacement character.
  struct Case {
    const char* Label;
    std::string Bytes;
    std::string Text;
  } cases[] = {
      {"big5", "\xA4\xA4\xA4\xE5", "中文"},
      {"x-big5", "\xA4\xA4\xA4\xE5", "中文"},
      {"BIG5-HKSCS", "\xA4\xA4\xA4\xE5\x9D\xF2", "中文𨋢"},
      {"cp950", "\xA4\xA4\xA4\xE5", "中文"},
      {"gb2312", "\xD6\xD0\xCE\xC4", "中文"},
      {"\"GBK\"", "\xD6\xD0\xCE\xC4", "中文"},
      {"gb18030", "\xD6\xD0\xCE\xC4", "中文"},
      {"Shift_JIS", "\x92\x86\x95\xB6", "中文"},
      {"windows-31j", "\x92\x86\x95\xB6", "中文"},
      {"ISO-2022-JP",
       "a\x1B\x24\x42\x43\x66\x4A\x38\x1B\x28\x42"
       "b",
       "a中文b"},
      // NEC circled digit (row 13), half-width kana by escape, a pair cut short.
      {"iso-2022-jp", "\x1B$B-!\x1B(I1\x1B(B \x1B$B\x43", "①ｱ \xEF\xBF\xBD"},
      {"euc-jp", "\xC3\xE6\xCA\xB8", "中文"},
      {"utf-8", "\xE4\xB8\xAD\xE6\x96\x87", "中文"},
      {"windows-1252", "caf\xE9 \x80", "café €"},
      {"iso-8859-1", "caf\xE9", "café"},
      {"us-ascii", "caf\xC3\xA9", "café"},  // UTF-8 under an ASCII label
      {"utf-8", "a\xFF", "a\xEF\xBF\xBD"},
      {"big5", "\xA4\xA4\xFF", "中\xEF\xBF\xBD"},   // a bad byte becomes U+FFFD, the rest stays
      {"no-such-set", "\xA4\xA4\xA4\xE5", "中文"},  // unknown: guessed
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeCharset(c.Bytes, c.Label), c.Text) << c.Label;
}

TEST(ConvertMailTest, HeaderWords) {
  // Blanks between two encoded words vanish, but those next to ordinary text stay. The split
  // character shows why adjacent words have to be joined as bytes before the charset is applied:
  // the first decodes to E4 B8 and the second to AD, and neither is valid UTF-8 alone.
  struct Case {
    const char* What;
    std::string Value;
    std::string Text;
  } cases[] = {
      {"B and Q words", "=?utf-8?B?5Lit5paH?= and =?ISO-8859-1?Q?caf=E9_au_lait?=", "中文 and café au lait"},
      {"blanks between words go", "=?utf-8?Q?a?= \r\n =?utf-8?Q?b?=", "ab"},
      // "中" is E4 B8 AD: the words split it.
      {"a character split between words", "=?utf-8?B?5Lg=?= =?utf-8?B?rQ==?=", "中"},
      {"x-big5 word", "=?x-big5?B?pKSk5Q==?=", "中文"},
      {"language tag", "=?utf-8*zh?Q?=E4=B8=AD?=", "中"},
      {"raw Big5 bytes", "\xA4\xA4\xA4\xE5 report", "中文 report"},
      {"not a word", "=?broken and 100% =?x?", "=?broken and 100% =?x?"},
      {"word inside quotes", "\"=?utf-8?B?5Lit?=\" <a@b.c>", "\"中\" <a@b.c>"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHeaderValue(c.Value, ""), c.Text) << c.What;
}

TEST(ConvertMailTest, Messages) {
  // From, To, Date and Subject are written even when the message lacks them; Cc appears only if
  // present. In the quoted-printable body, the = at the line end is a soft break, so body joins
  // straight on to 中文. In the flowed case delsp=yes drops the blank before the joined line end,
  // the quoted line stays apart, and the leading blank of the last line is removed. An HTML
  // alternative is left out when it repeats the plain text's words.
  struct Case {
    const char* What;
    std::string Eml;
    std::string Text;  // after ConvertToText
  } cases[] = {
      {"the shape",
       "From: =?x-big5?B?pKSk5Q==?= <a@b.tw>\r\nTo: c@d.tw\r\nCc: e@f.tw\r\nDate: Mon, 1 Jan 2024 00:00:00 "
       "+0800\r\n"
       "Subject: =?x-big5?Q?=A4=A4=A4=E5?= notice\r\nContent-Type: text/plain; charset=x-big5\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n=A4=A4=A4=E5=\r\nbody\r\n",
       "From: 中文 <a@b.tw>\nTo: c@d.tw\nCc: e@f.tw\nDate: Mon, 1 Jan 2024 00:00:00 +0800\nSubject: 中文 "
       "notice\n\n"
       "中文body"},
      {"no Cc line without Cc; empty fields kept", "Subject: s\n\nhi\n",
       "From:\nTo:\nDate:\nSubject: s\n\nhi"},
      {"base64 body in Shift_JIS",
       "Subject: x\nContent-Type: text/plain; charset=\"shift_jis\"\nContent-Transfer-Encoding: "
       "base64\n\nkoaVtg==\n",
       "From:\nTo:\nDate:\nSubject: x\n\n中文"},
      {"format=flowed", "Content-Type: text/plain; format=flowed; delsp=yes\n\nlong \nline\n>quoted\n ok\n",
       "From:\nTo:\nDate:\nSubject:\n\nlongline\n>quoted\nok"},
      {"plain chosen from alternatives",
       "Content-Type: multipart/alternative; boundary=b\n\npreamble\n--b\nContent-Type: text/plain\n\nsame "
       "words "
       "here\n--b\nContent-Type: text/html\n\n<p>same <b>words</b> here</p>\n--b--\nepilogue\n",
       "From:\nTo:\nDate:\nSubject:\n\nsame words here"},
      {"HTML alternative that says more is kept too",
       "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\nshort\n--b\n"
       "Content-Type: text/html\n\n<p>something else entirely</p>\n--b--\n",
       "From:\nTo:\nDate:\nSubject:\n\nshort\n\nsomething else entirely"},
      {"mbox envelope line and a header without a colon ends the headers",
       "From someone Mon Jan 1\nSubject: s\nnot a header\nbody\n",
       "From:\nTo:\nDate:\nSubject: s\n\nnot a header\nbody"},
  };
  for (const auto& c : cases) {
    auto text = ConvertToText("m.eml", c.Eml);
    ASSERT_TRUE(text.has_value()) << c.What << ": " << text.error().Message();
    EXPECT_EQ(*text, c.Text) << c.What;
  }
}

TEST(ConvertMailTest, HtmlOnlyBodyThroughTheHtmlReader) {
  // Big5 by the part's label and by its own <meta>: decoded once, not twice.
  auto text =
      ConvertToText("m.eml",
                    "Content-Type: text/html; charset=big5\n\n<html><head><meta charset=big5>"
                    "<style>p{x:y}</style></head><body><p>\xA4\xA4&amp;&#25991;</p><script>bad()</script>"
                    "<ul><li>item a</li><li>item b</li></ul></body></html>");
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  // A4 A4 is 中 in Big5, while &#25991; names 文 by its Unicode number, so the expected text needs
  // both the charset decoding and the entity decoding, each done once.
  for (const char* want : {"中&文", "item a", "item b"})
    EXPECT_NE(text->find(want), std::string::npos) << want;
  for (const char* gone : {"bad()", "p{x:y}", "<p>"}) EXPECT_EQ(text->find(gone), std::string::npos) << gone;
}

TEST(ConvertMailTest, Attachments) {
  // The parts differ in how they name themselves: a plain filename, a percent-encoded filename*
  // with its charset, a filename cut into *0 and *1 pieces, and a forwarded message that has none
  // and is called inner.eml after its subject. The .bin part is listed but gets no section. The
  // picture inside multipart/related is not even listed.
  std::string eml =
      "Subject: files\nContent-Type: multipart/mixed; boundary=\"==outer\"\n\n"
      "--==outer\nContent-Type: multipart/related; boundary=rel\n\n"
      "--rel\nContent-Type: text/plain; charset=utf-8\n\nsee attached\n"
      "--rel\nContent-Type: image/png; name=logo.png\nContent-ID: <x>\n\nPNG\n--rel--\n"
      "--==outer\nContent-Type: text/plain; name=\"a.txt\"\nContent-Disposition: attachment; "
      "filename=\"a.txt\"\n"
      "Content-Transfer-Encoding: base64\n\n5YWn5a65IGluIGE=\n"
      "--==outer\nContent-Type: application/octet-stream\nContent-Disposition: attachment;\n"
      " filename*=UTF-8''%E8%B3%87%E6%96%99.bin\n\n\x01\x02\n"
      "--==outer\nContent-Type: text/csv\nContent-Disposition: attachment;\n filename*0=\"ta\";\n"
      " filename*1=\"ble.csv\"\n\nk,v\n1,2\n"
      "--==outer\nContent-Type: message/rfc822\n\nSubject: inner\nContent-Type: text/plain\n\ninner body\n"
      "--==outer--\n";
  auto text = ConvertToText("m.eml", eml);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text,
            "From:\nTo:\nDate:\nSubject: files\n\nsee attached\n\n"
            "附件:a.txt、資料.bin、table.csv、inner.eml\n\n"
            "## 附件:a.txt\n\n內容 in a\n\n"
            "## 附件:table.csv\n\n| k | v |\n| --- | --- |\n| 1 | 2 |\n\n"
            "## 附件:inner.eml\n\nFrom:\nTo:\nDate:\nSubject: inner\n\ninner body");

  // Messages inside messages: attachments are converted a few levels
  // deep, then only listed.
  std::string nested = "Subject: level 0\nContent-Type: text/plain\n\nbody 0\n";
  // Each round wraps the message so far as an attachment of a new one, so the highest number ends
  // up outermost. If the limit were 2, the outer message would be level 3, with m2 at depth 1, m1
  // at depth 2 and m0 at depth 3. In general m1 sits exactly at the limit and is converted, while
  // m0 lies one past it.
  for (int level = 1; level <= kMailAttachmentDepthLimit + 1; ++level) {
    const std::string n = std::to_string(level), z = "z" + n;
    nested = "Subject: level " + n + "\nContent-Type: multipart/mixed; boundary=" + z + "\n\n--" + z +
             "\nContent-Type: text/plain\n\nbody " + n + "\n--" + z +
             "\nContent-Type: message/rfc822\nContent-Disposition: attachment; filename=m" +
             std::to_string(level - 1) + ".eml\n\n" + nested + "\n--" + z + "--\n";
  }
  auto deep = ConvertToText("m.eml", nested);
  ASSERT_TRUE(deep.has_value()) << deep.error().Message();
  EXPECT_NE(deep->find("## 附件:m1.eml"), std::string::npos) << *deep;
  EXPECT_NE(deep->find("附件:m0.eml"), std::string::npos) << *deep;
  // The list entry has no ## before it, so this tells a name that is merely listed from a
  // converted section.
  EXPECT_EQ(deep->find("## 附件:m0.eml"), std::string::npos) << *deep;
  EXPECT_EQ(deep->find("body 0"), std::string::npos) << *deep;
}

TEST(ConvertMailTest, MimeNestingTooDeep) {
  // Wraps a text part in the given number of multiparts, each with its own boundary so that an
  // inner delimiter cannot close an outer part. Exactly kMimeDepthLimit levels are read; one more
  // fails the whole message, unlike attachments nested too deep, which are still listed.
  auto nest = [](int levels) {
    std::string body = "Content-Type: text/plain\n\ncore text\n";
    for (int i = 0; i < levels; ++i) {
      std::string b = "b" + std::to_string(i);
      body =
          "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n" + body + "\n--" + b + "--\n";
    }
    return "Subject: deep\n" + body;
  };
  auto ok = ConvertToText("m.eml", nest(kMimeDepthLimit));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_NE(ok->find("core text"), std::string::npos);
  auto too_deep = ConvertToText("m.eml", nest(kMimeDepthLimit + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().Message(), "郵件的 MIME 結構太深（超過 32 層）");
}

TEST(ConvertMailTest, DamagedMessagesStillRead) {
  std::string eml =
      "Subject: cut\nContent-Type: multipart/mixed; boundary=q\n\n--q\nContent-Type: text/plain\n"
      "Content-Transfer-Encoding: base64\n\n5Lit5p=\n--q\nContent-Type: "
      "text/plain\nContent-Transfer-Encoding: "
      "quoted-printable\n\nbad =ZZ soft=\n";
  // Cuts the message at every length, from empty to complete, so that the end falls inside
  // headers, delimiters and encoded data in turn. ExtractEML must return a value each time, even
  // for no input.
  for (size_t cut = 0; cut <= eml.size(); ++cut) {
    auto r = ExtractEML(eml.substr(0, cut));
    ASSERT_TRUE(r.has_value()) << cut;
  }
  // =ZZ is not a valid escape and is kept as it stands.
  EXPECT_NE(ExtractEML(eml).value().find("bad =ZZ soft"), std::string::npos);

  // Runs that a careless scanner reads again and again (a quadratic walk
  // would not finish): encoded-word starts, entities without an end,
  // delimiter look-alikes.
  std::string starts;  // "=?" again and again, and never a "?=" to end one
  for (int i = 0; i < (1 << 18); ++i) starts += "=?a?b";
  std::string hostile = "Subject: " + starts + "\nContent-Type: multipart/mixed; boundary=a\n\n" +
                        std::string(1 << 18, '-') + "a\n--a\nContent-Type: text/html\n\n" +
                        std::string(1 << 18, '&') + "<p>end</p>\n--a--\n";
  // The starts alone come to 262,144 times 5 bytes, about 1.3 million. A scanner that searched to
  // the end of the input from each of them would need hundreds of billions of steps, so finishing
  // at all is part of the test.
  auto text = ExtractEML(hostile);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_NE(text->find("end"), std::string::npos);
}

}  // namespace
}  // namespace collector

namespace collector {
namespace {

// The fixed-size property stream: a header, then 16 bytes per property.
std::string fixedProperties(size_t header, const std::vector<std::pair<uint32_t, uint64_t>>& props) {
  // The header length depends on where the stream sits: the callers pass 32 for the message
  // itself, 8 for an attachment and 24 for an embedded message. In an entry, the tag is at offset
  // 0 and the value at 8, low half first; the bytes between stay zero.
  std::string out(header, '\0');
  for (const auto& [tag, value] : props) {
    std::string entry(16, '\0');
    testing_cfb::Put32(entry, 0, tag);
    testing_cfb::Put32(entry, 8, static_cast<uint32_t>(value));
    testing_cfb::Put32(entry, 12, static_cast<uint32_t>(value >> 32));
    out += entry;
  }
  return out;
}

// Writes the low byte first, so U+4E2D becomes 2D 4E.
std::string utf16(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

TEST(ConvertMailTest, OutlookMessages) {
  // An attachment is a storage, and these prefixes put streams inside it. The third one holds no
  // data stream but a further storage with a complete message, hence the nested path in inner.
  const std::string attach = "__attach_version1.0_#00000000/";
  const std::string hidden = "__attach_version1.0_#00000001/";
  const std::string embedded = "__attach_version1.0_#00000002/";
  const std::string inner = embedded + "__substg1.0_3701000D/";
  auto msg = testing_cfb::BuildCompound({
      // Code page 950: the 8-bit strings are Big5.
      {"__properties_version1.0",
       fixedProperties(32, {{0x3FFD0003, 950}, {0x00390040, 0x01CBEDF6A4F8F000ULL}})},
      {"__substg1.0_0037001E", "\xA4\xA4\xA4\xE5 subject"},
      {"__substg1.0_0C1A001F", utf16(u"寄件人")},
      {"__substg1.0_0C1F001E", "/O=EXCHANGE/OU=FIRST/CN=RECIPIENTS/CN=X"},
      {"__substg1.0_5D01001F", utf16(u"from@example.tw")},
      {"__substg1.0_0E04001E", "\xA4\xA4 Team"},
      {"__substg1.0_1000001E", "\xA4\xA4\xA4\xE5 body"},
      {attach + "__properties_version1.0", fixedProperties(8, {{0x37050003, 1}})},
      {attach + "__substg1.0_3707001F", utf16(u"筆記.txt")},
      {attach + "__substg1.0_37010102", "attached words"},
      {hidden + "__properties_version1.0", fixedProperties(8, {{0x7FFE000B, 1}})},
      {hidden + "__substg1.0_3707001F", utf16(u"image001.png")},
      {hidden + "__substg1.0_37010102", "PNG"},
      {embedded + "__properties_version1.0", fixedProperties(8, {{0x37050003, 5}})},
      {embedded + "__substg1.0_3001001F", utf16(u"Forwarded")},
      {inner + "__properties_version1.0", fixedProperties(24, {})},
      {inner + "__substg1.0_0037001F", utf16(u"inner subject")},
      {inner + "__substg1.0_1000001F", utf16(u"inner body")},
  });
  auto text = ConvertToText("m.msg", msg.Bytes);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  // The sender's address is the one containing @, not the /O=EXCHANGE form that is also present.
  // The hidden picture is missing from the list, and the embedded message, named just Forwarded,
  // gains .msg and is converted like a message of its own.
  EXPECT_EQ(*text,
            "From: 寄件人 <from@example.tw>\nTo: 中 Team\nDate: Tue, 29 Mar 2011 09:49:49 +0000\n"
            "Subject: 中文 subject\n\n中文 body\n\n附件:筆記.txt、Forwarded.msg\n\n"
            "## 附件:筆記.txt\n\nattached words\n\n"
            "## 附件:Forwarded.msg\n\nFrom:\nTo:\nDate:\nSubject: inner subject\n\ninner body");

  // Only a compressed RTF body: "{\rtf1" from the preset dictionary, then
  // " x}" as literals, then the end marker.
  auto rtf_only = testing_cfb::BuildCompound({
      {"__properties_version1.0", fixedProperties(32, {})},
      {"__substg1.0_10090102",
       std::string("\x10\x00\x00\x00\x0a\x00\x00\x00LZFu\x00\x00\x00\x00\x11\x00\x04 x}\x0d\x80", 24)},
  });
  // No plain body is stored, so the text has to come from the RTF.
  EXPECT_EQ(ConvertToText("m.msg", rtf_only.Bytes).value(), "From:\nTo:\nDate:\nSubject:\n\nx");

  // Ordinary mail text under a .msg name is an error; it is not passed on to the .eml reader.
  auto bad = ConvertToText("m.msg", "From: not outlook\n\nhi");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("msg 打不開（不是 Outlook 郵件或檔案損壞）："))
      << bad.error().Message();
}

}  // namespace
}  // namespace collector
