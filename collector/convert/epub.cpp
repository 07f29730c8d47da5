/*
 * Turns an e-book archive into plain text with the title as a "# " line and the chapters after it.
 * ExtractEPUB feeds META-INF/encryption.xml, container.xml and the package document to small XML
 * handlers in that order, since a locked book must fail before its text is touched and the
 * container gives the package's path. The handlers only collect strings and flags during the
 * parse; the decisions are taken afterwards. Spine ids then go through the manifest and
 * EpubMemberPath to archive members, which HtmlToText reads one by one.
 */
#include "collector/convert/epub.hpp"

#include <map>
#include <set>
#include <vector>

#include "collector/base/strfmt.hpp"
#include "collector/convert/blocks.hpp"
#include "collector/convert/convert.hpp"
#include "collector/convert/html.hpp"
#include "collector/convert/xml.hpp"
#include "collector/convert/zip.hpp"

namespace collector {
namespace {

// Spine entries read per book; a crafted spine may list one part a
// million times.
constexpr size_t kMaxParts = 10000;

// Walks a null-terminated array of alternating names and values. A missing attribute gives the
// same empty view as an empty one, and the callers copy the result into a string of their own
// before the callback returns.
std::string_view attr(const char** attrs, std::string_view local) {
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    if (XmlLocalName(attrs[i]) == local) return attrs[i + 1];
  }
  return {};
}

bool isHtmlName(std::string_view name) {
  std::string ext = ExtensionOf(name);
  return ext == ".xhtml" || ext == ".html" || ext == ".htm";
}

class ContainerBinder : public XmlHandler {
 public:
  void StartElement(std::string_view qname, const char** attrs) override {
    // The first rootfile that yields a path wins. One with another media type leaves Path empty,
    // so a later rootfile can still fill it.
    if (XmlLocalName(qname) != "rootfile" || !Path.empty()) return;
    std::string_view type = attr(attrs, "media-type");
    if (type.empty() || type == "application/oebps-package+xml") Path = attr(attrs, "full-path");
  }
  void EndElement(std::string_view) override {}
  void Text(std::string_view) override {}
  std::string Path;
};

class PackageBinder : public XmlHandler {
 public:
  struct Item {
    std::string Href;
    std::string Type;
  };
  void StartElement(std::string_view qname, const char** attrs) override {
    std::string_view local = XmlLocalName(qname);
    // A second title is ignored once the first has text, while an empty first title lets the next
    // one count.
    if (local == "title" && Title.empty() && !in_title_) {
      in_title_ = true;
    } else if (local == "item") {
      // A repeated id overwrites the earlier item, so the last one in the manifest is the one the
      // spine finds.
      Items[std::string(attr(attrs, "id"))] =
          Item{std::string(attr(attrs, "href")), std::string(attr(attrs, "media-type"))};
    } else if (local == "itemref" && Spine.size() < kMaxParts) {
      Spine.emplace_back(attr(attrs, "idref"));
    }
  }
  void EndElement(std::string_view qname) override {
    if (XmlLocalName(qname) == "title") in_title_ = false;
  }
  void Text(std::string_view text) override {
    // Text can arrive in several pieces, so it is appended. The size is tested before the append,
    // so the title may pass 4096 bytes by the length of one piece.
    if (in_title_ && Title.size() < 4096) Title += text;
  }
  std::string Title;
  std::map<std::string, Item> Items;
  std::vector<std::string> Spine;

 private:
  bool in_title_ = false;
};

// Encryption of anything but fonts (which readers de-obfuscate for
// display only) means the text is locked.
class EncryptionBinder : public XmlHandler {
 public:
  void StartElement(std::string_view qname, const char** attrs) override {
    if (XmlLocalName(qname) != "CipherReference") return;
    std::string uri(attr(attrs, "URI"));
    if (isHtmlName(uri) || ExtensionOf(uri) == ".xml" || ExtensionOf(uri) == ".opf") Locked = true;
  }
  void EndElement(std::string_view) override {}
  void Text(std::string_view) override {}
  bool Locked = false;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the "%"; anything else is copied as it stands. "%41"
    // gives 4 * 16 + 1 = 65, the letter A. Decoded output is not scanned again, so "%2520" becomes
    // "%20" and not a space.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string EpubMemberPath(std::string_view package_path, std::string_view href) {
  // The fragment is cut before decoding, so a "%23" in a file name survives as "#" instead of
  // ending the path.
  href = href.substr(0, href.find('#'));
  std::string target = percentDecoded(href);
  std::string joined;
  if (!target.empty() && target[0] == '/') {
    joined = target.substr(1);
  } else {
    size_t slash = package_path.rfind('/');
    joined =
        (slash == std::string_view::npos ? std::string() : std::string(package_path.substr(0, slash + 1))) +
        target;
  }
  // With package "OEBPS/content.opf" and href "../Text/a%20b.xhtml#p2", the joined path is
  // "OEBPS/../Text/a b.xhtml"; ".." removes "OEBPS" and the result is "Text/a b.xhtml". Empty and
  // "." components vanish, and ".." with nothing left to remove gives the empty path that
  // ExtractEPUB skips.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string part = joined.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return "";
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

base::Result<std::string> ExtractEPUB(std::string_view bytes) {
  auto archive = ZipArchive::Open(bytes);
  if (!archive) return base::Fail(base::Errorf("epub 解壓失敗（可能是檔案損壞）：%w", archive.error()));
  // emplace keeps the first index when the archive holds a name twice. std::less<> lets read()
  // look up a string_view without building a string.
  std::map<std::string, int64_t, std::less<>> members;
  for (int64_t i = 0; i < archive->Size(); ++i) members.emplace(std::string(archive->Name(i)), i);
  auto read = [&](std::string_view name) -> base::Result<std::string> {
    auto it = members.find(name);
    if (it == members.end()) return base::Fail(base::Errorf("epub 缺少 %s", name));
    return ReadZipFile(*archive, it->second);
  };

  if (auto data = read("META-INF/encryption.xml")) {
    EncryptionBinder encryption;
    // The parse result is dropped on purpose: a CipherReference seen before a fault in the XML has
    // already set Locked.
    std::ignore = XmlReader::ParseAll(encryption, *data);
    if (encryption.Locked) return base::Fail(base::Error::New("epub 有數位版權保護（DRM），無法讀取"));
  }

  std::string package_path;
  if (auto data = read("META-INF/container.xml")) {
    ContainerBinder container;
    if (XmlReader::ParseAll(container, *data)) package_path = container.Path;
  }
  // A container that is absent, faulty or names a missing member leads here. The map is sorted, so
  // the fallback takes the first .opf by name, not by archive position.
  if (package_path.empty() || members.find(package_path) == members.end()) {
    package_path.clear();
    for (const auto& [name, index] : members) {
      if (ExtensionOf(name) == ".opf") {
        package_path = name;
        break;
      }
    }
  }

  PackageBinder package;
  bool have_package = false;
  if (!package_path.empty()) {
    auto data = read(package_path);
    if (!data) return base::Fail(data.error());
    // A package with a fault still gives what it listed before it.
    have_package = XmlReader::ParseAll(package, *data).has_value() || !package.Spine.empty();
  }

  std::vector<std::string> parts;
  std::set<std::string, std::less<>> listed;  // a part listed twice is read once
  if (have_package) {
    for (const std::string& id : package.Spine) {
      auto it = package.Items.find(id);
      if (it == package.Items.end()) continue;
      const std::string& type = it->second.Type;
      // An item is kept when its type is absent or HTML, or when its name looks like HTML despite
      // another type. Images and the like in the spine are passed over.
      if (!type.empty() && type != "application/xhtml+xml" && type != "text/html" &&
          !isHtmlName(it->second.Href))
        continue;
      std::string path = EpubMemberPath(package_path, it->second.Href);
      // insert copies the path into the set before push_back moves it away, so the order of these
      // two matters.
      if (!path.empty() && members.find(path) != members.end() && listed.insert(path).second)
        parts.push_back(std::move(path));
    }
  }
  if (parts.empty()) {
    // No usable spine: the book's pages in archive order.
    for (int64_t i = 0; i < archive->Size() && parts.size() < kMaxParts; ++i) {
      std::string_view name = archive->Name(i);
      if (isHtmlName(name) && !name.starts_with("META-INF/")) parts.emplace_back(name);
    }
  }
  // A package that was read but leads to no pages is not an error; the result is then the title
  // alone, or empty text.
  if (parts.empty() && !have_package)
    return base::Fail(base::Error::New("epub 找不到書的內容（缺少 OPF 套件文件）"));

  std::string out;
  {
    size_t budget = 0;
    BlockWriter title(&budget);
    title.SetPrefix("# ");
    title.Text(package.Title);
    out = title.Take();
  }
  for (const std::string& part : parts) {
    // One unreadable part fails the whole book rather than leaving a silent gap in the text.
    ASSIGN_OR_RETURN(std::string data, read(part));
    HtmlOptions options;
    // Otherwise each chapter's own <title> would be added as one more "# " heading.
    options.Title = false;
    std::string text = HtmlToText(data, options);
    std::string_view trimmed = TrimUnicodeSpace(text);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += trimmed;
  }
  return out;
}

}  // namespace collector
