// Document text conversion: picks an extractor by the name's extension and
// normalises its output, so every caller gets the same shape of text
// whatever the format.
//
// On success the text is valid UTF-8 with LF line ends, holds no control
// character other than LF and TAB, never three LFs in a row, and has no
// white space at either end. Documents reached through an extractor never
// convert to the empty text: that is ErrNoText(). Plain-text documents may.
#pragma once

#include <string>
#include <string_view>

#include "collector/base/error.hpp"

namespace collector {

// A format reader (bytes -> text), as opposed to the card makers of extract/:
// takes the whole content of one document; returns its text (UTF-8).
using FormatReader = base::Result<std::string> (*)(std::string_view bytes);

// "檔案裡沒有可抽取的文字": the document holds no extractable text.
const base::Error& ErrNoText();
// "尚未支援的檔案格式"; ConvertToText wraps it with the extension.
const base::Error& ErrUnsupportedFormat();

// The lower-cased extension of a name, dot included ("" when none).
std::string ExtensionOf(std::string_view name);

// A document format this program reads. One table lists them: the scan
// picks documents by its extensions, conversion dispatches on them, and
// uploads take the media type from it.
struct DocumentFormat {
  std::string_view Extension;  // lower-cased, dot included
  std::string_view MediaType;
};
// The format named by the extension of `name`; nullptr when it is none.
const DocumentFormat* FindDocumentFormat(std::string_view name);
// Every extension of the table, in its order, one blank apart (".md .markdown …").
std::string SupportedExtensions();
// A name the scan treats as a document (any of the formats above).
bool IsSupportedDocument(std::string_view name);
// True for the plain-text formats: ".md", ".markdown" and ".txt".
bool IsPlainText(std::string_view name);

// Converts one document; only the extension of `name` is used. Errors: a
// wrap of ErrUnsupportedFormat(), ErrNoText() itself, or the extractor's.
base::Result<std::string> ConvertToText(std::string_view name, std::string_view bytes);
// ConvertToText for bytes the caller gives up: they are released as soon as the
// reader is done with them, so the text and the document are not held at once.
base::Result<std::string> ConvertOwnedToText(std::string_view name, std::string&& bytes);

// The two normalisers; NormalizeFormatting is NormalizeText without NFKC.
std::string NormalizeText(std::string_view text);
std::string NormalizeFormatting(std::string_view text);

// Unicode helpers the extractors share.
std::string NFKC(std::string_view text);
bool IsUnicodeSpace(char32_t rune);
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace collector
