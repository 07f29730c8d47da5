// A small HTML view of what arrived, for a person watching a demo.
#include <algorithm>
#include <set>
#include <vector>

#include "collector/base/strfmt.hpp"
#include "collector/base/time.hpp"
#include "collector/base/utf8.hpp"
#include "tools/standin/app.hpp"
#include "tools/standin/markdown.hpp"

namespace standin {

// Both quote characters are replaced as well, so the result fits in element text and in quoted
// attribute values. Apply it once per value: a second pass would turn "&lt;" into "&amp;lt;".
std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : base::ToValidUTF8(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // Bytes of multibyte UTF-8 characters land here and pass through unchanged, since the
      // characters replaced above are all ASCII.
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

// Escapes a value for a query string: "a&b c" becomes "a%26b%20c", so it cannot end the parameter
// early. Unlike EscapeFileName it lets "." and "~" through and leaves an empty text empty. The
// output holds no character that is special in HTML, so links use it without HtmlEscape.
std::string queryEscape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// pageHead passes this to Sprintf as the format, with the title for its single %s; another percent
// sign in the CSS would be read as part of the format. It leaves body and html open, so each
// handler must append the closing tags.
const char* const kHead = R"(<!doctype html>
<html lang="zh-Hant"><head><meta charset="utf-8"><title>%s</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
body{font-family:system-ui,"Noto Sans CJK TC","WenQuanYi Micro Hei",sans-serif;margin:1.5em auto;max-width:64em;padding:0 1em;color:#1f2328}
table{border-collapse:collapse}td,th{border:1px solid #d0d7de;padding:.2em .6em;text-align:left}
pre{background:#f6f8fa;padding:1em;white-space:pre-wrap}.muted{color:#6e7781}
.totals{display:flex;gap:1em;flex-wrap:wrap;margin:1em 0}
.totals div{background:#f6f8fa;border-radius:8px;padding:.5em 1em}.totals b{font-size:1.6em;display:block}
ol.feed{list-style:none;padding:0}
ol.feed>li{border:1px solid #d0d7de;border-radius:8px;margin:.8em 0;padding:.6em 1em}
ol.feed>li.takedown{background:#fff5f5;border-color:#f0b5b5}
.head{display:flex;gap:.8em;flex-wrap:wrap;align-items:baseline}
.name{font-weight:600;font-size:1.1em}.tag{font-size:.8em;border-radius:4px;padding:0 .4em;background:#ddf4ff}
.takedown .tag{background:#ffd8d8}.bad{background:#fff1c2}
.card h1{font-size:1.25em}.card h2{font-size:1.05em;margin:.8em 0 .3em}
</style></head><body>
)";

// The page refreshes itself: it fetches itself every few seconds and
// swaps in the new list when something arrived, keeping opened cards open.
const char* const kRefresh = R"(<script>
setInterval(async () => {
  try {
    const r = await fetch(location.href, {cache: "no-store"});
    const d = new DOMParser().parseFromString(await r.text(), "text/html");
    const now = document.querySelector("main"), next = d.querySelector("main");
    if (!now || !next || now.dataset.stamp === next.dataset.stamp) return;
    const open = new Set([...now.querySelectorAll("details[open]")].map(e => e.id));
    next.querySelectorAll("details").forEach(e => { e.open = open.has(e.id) || e.hasAttribute("open"); });
    now.replaceWith(next);
  } catch (e) {}
}, 3000);
</script>
)";

// Escapes the title itself, so callers pass it raw.
void pageHead(std::string& html, const std::string& title) {
  html += base::Sprintf(kHead, HtmlEscape(title));
}

// Local time of the machine the stand-in runs on, to the second.
std::string timeText(int64_t millis) {
  // Zero is the default of the time fields and means no time was set, so it gives an empty text
  // rather than a date in 1970.
  if (millis <= 0) return "";
  // "2026-07-29T22:47:05+08:00" shown as "2026-07-29 22:47:05".
  std::string t = base::FormatRFC3339Local(millis / 1000).substr(0, 19);
  // Index 10 is the "T" between date and time; the length check guards against a shorter text.
  if (t.size() > 10) t[10] = ' ';
  return t;
}

// One entry of a namespace's list: a page as it stands now, or a take-down.
struct FeedEntry {
  // Exactly one of Card and Removal is set, and Name goes with Card. The pointers refer into the
  // map copied by ServeIndexPage, so entries must not outlive it.
  int64_t Seq = 0;  // request number: the order things happened in
  const std::string* Name = nullptr;
  const Page* Card = nullptr;
  const Takedown* Removal = nullptr;
};

// Appends one list item for a page. Values go through queryEscape in links and through HtmlEscape
// in text and attributes.
void renderPage(std::string& html, const std::string& ns, const std::string& name, const Page& page) {
  // The id depends only on namespace and name, so the same page has the same id in each render.
  // The refresh script relies on that to match the blocks in the old and new lists.
  const std::string id = "p-" + queryEscape(ns) + "-" + queryEscape(name);
  html += "<li class=\"page\" data-seq=\"" + std::to_string(page.Seq) + "\" data-page=\"" + HtmlEscape(name) +
          "\">\n<div class=head><span class=name><a href=\"/ui/page?namespace=" + queryEscape(ns) +
          "&amp;page=" + queryEscape(name) + "\">" + HtmlEscape(name.empty() ? "(empty)" : name) +
          "</a></span><span class=tag>" + HtmlEscape(page.Kind) + "</span>";
  // ShapeOk is checked for cards only; a text page has it false by default and must not get this
  // mark.
  if (page.Kind == "card" && !page.ShapeOk) html += "<span class=\"tag bad\">not a card</span>";
  html += "<span class=muted>" + HtmlEscape(page.Path) + " · library " + HtmlEscape(page.Library) +
          "</span></div>\n";
  html += "<div class=muted>arrived <time class=arrived>" + timeText(page.FirstAt) +
          "</time> · updated <time class=updated>" + timeText(page.LastAt) +
          "</time> · posted <span class=posts>" + std::to_string(page.Posts) + "</span>×</div>\n";
  html += "<details id=\"" + HtmlEscape(id) + "\" open><summary>" +
          std::string(page.Kind == "card" ? "card" : "text") + "</summary>\n";
  if (page.Kind == "card") {
    html += "<div class=card>\n" + MarkdownToHtml(page.Content) + "</div>\n";
  } else {
    // Long text is cut to its first 4000 bytes to keep the list short; ServePageView shows it
    // whole. The cut can split a multibyte character, so it comes before HtmlEscape, whose
    // ToValidUTF8 call then sees the broken end.
    html += "<pre>" + HtmlEscape(page.Content.substr(0, 4000)) + "</pre>\n";
  }
  html += "</details>\n</li>\n";
}

// Shows the name as plain text, without the link to /ui/page that renderPage makes. When Existed
// is false the path is followed by a note that the page was not there.
void renderTakedown(std::string& html, const Takedown& t) {
  html += "<li class=\"takedown\" data-seq=\"" + std::to_string(t.Seq) + "\" data-page=\"" +
          HtmlEscape(t.PageName) + "\">\n<div class=head><span class=name>" + HtmlEscape(t.PageName) +
          "</span><span class=tag>taken down</span><span class=muted>" + HtmlEscape(t.Path) +
          (t.Existed ? "" : " · was not there") + "</span></div>\n<div class=muted>at <time class=removed>" +
          timeText(t.At) + "</time></div>\n</li>\n";
}

}  // namespace

// Builds the whole page as one string: totals, one section per namespace, then objects, trigger
// calls and libraries when there are some. Each Store call locks on its own, so parts of one page
// can reflect slightly different moments.
void ServeIndexPage(App& app, httplib::Response& res) {
  // A copy, so rendering does not hold the store's lock. The feed entries below point into it, so
  // it must stay unchanged until the last section is written.
  auto pages = app.Store.Pages();
  int64_t page_count = 0, card_count = 0, post_count = 0, takedown_count = 0, last_seq = 0;
  for (const auto& [ns, space] : pages) {
    for (const auto& [name, page] : space.Pages) {
      ++page_count;
      // The comparison adds 1 or 0.
      card_count += page.Kind == "card";
      // Counts posts of the pages still present. With one page posted three times and another
      // once, the totals are 2 pages and 4 posts; taking down the first leaves 1 and 1.
      post_count += page.Posts;
      last_seq = std::max(last_seq, page.Seq);
    }
    takedown_count += static_cast<int64_t>(space.Takedowns.size());
    // Take-downs count here as well, since the latest event may be a removal, whose page no longer
    // adds its number.
    for (const Takedown& t : space.Takedowns) last_seq = std::max(last_seq, t.Seq);
  }

  std::string html;
  pageHead(html, "standin");
  // The refresh script swaps the list only when this text differs. Last number 9, four posts and
  // one take-down give "9-4-1"; posting a page again as request 10 gives "10-5-1".
  html += "<main data-stamp=\"" + std::to_string(last_seq) + "-" + std::to_string(post_count) + "-" +
          std::to_string(takedown_count) + "\">\n";
  html += "<h1>standin · 知識庫</h1>\n<p class=muted>" + HtmlEscape(app.BaseURL(app.MainPort)) +
          " · <a href=\"/_admin/state\">state</a> · <a href=\"/_admin/requests\">requests</a>"
          " · <a href=\"/_admin/faults\">faults</a> · refreshes by itself</p>\n";
  html += "<div class=totals id=totals>";
  html += "<div><b id=total-pages>" + std::to_string(page_count) + "</b>pages</div>";
  html += "<div><b id=total-cards>" + std::to_string(card_count) + "</b>cards</div>";
  html += "<div><b id=total-posts>" + std::to_string(post_count) + "</b>posts</div>";
  html += "<div><b id=total-takedowns>" + std::to_string(takedown_count) + "</b>take-downs</div>";
  html += "</div>\n";

  // Namespaces already written for a configured account, so that the second loop below adds only
  // the others.
  std::set<std::string> shown;
  // Writes one namespace section. account is an index into app.Opts.Accounts, or -1 for a
  // namespace that no account names, which then gets no line with URL, instance and email.
  auto section = [&](const std::string& ns, int account) {
    shown.insert(ns);
    html += "<section class=namespace data-namespace=\"" + HtmlEscape(ns) + "\">\n<h2>" + HtmlEscape(ns) +
            "</h2>\n";
    if (account >= 0) {
      const AccountSpec& a = app.Opts.Accounts[account];
      html += "<p class=muted>" + HtmlEscape(app.CypherURL(account));
      if (!a.InstanceName.empty()) html += " · " + HtmlEscape(a.InstanceName);
      if (!a.Email.empty()) html += " · " + HtmlEscape(a.Email);
      html += "</p>\n";
    }
    auto it = pages.find(ns);
    // A configured account that has received nothing has no map entry, and still gets a section
    // saying so. A namespace with take-downs but no pages goes on to the list.
    if (it == pages.end() || (it->second.Pages.empty() && it->second.Takedowns.empty())) {
      html += "<p class=muted>nothing received</p>\n</section>\n";
      return;
    }
    const Namespace& space = it->second;
    html +=
        base::Sprintf("<p class=muted>%d pages · %d take-downs, newest first</p>\n",
                      static_cast<int64_t>(space.Pages.size()), static_cast<int64_t>(space.Takedowns.size()));
    std::vector<FeedEntry> feed;
    // Pages and take-downs go into one list so that they can be sorted together. Binding name and
    // page by reference matters: the entry keeps their addresses, and those of loop copies would
    // dangle.
    for (const auto& [name, page] : space.Pages) feed.push_back({page.Seq, &name, &page, nullptr});
    for (const Takedown& t : space.Takedowns) feed.push_back({t.Seq, nullptr, nullptr, &t});
    // Higher request numbers come first: 4, 9, 7 becomes 9, 7, 4. A page carries the number of its
    // last post, so posting it again moves it up. Equal numbers keep the order of insertion, pages
    // by name before take-downs.
    std::stable_sort(feed.begin(), feed.end(),
                     [](const FeedEntry& a, const FeedEntry& b) { return a.Seq > b.Seq; });
    html += "<ol class=feed>\n";
    for (const FeedEntry& e : feed) {
      if (e.Card != nullptr) {
        renderPage(html, ns, *e.Name, *e.Card);
      } else {
        renderTakedown(html, *e.Removal);
      }
    }
    html += "</ol>\n</section>\n";
  };
  // Configured accounts come first, in their configured order; the remaining namespaces follow in
  // the map's sorted order.
  for (size_t i = 0; i < app.Opts.Accounts.size(); ++i) section(app.Opts.Accounts[i].Ns, static_cast<int>(i));
  for (const auto& [ns, space] : pages) {
    if (!shown.contains(ns)) section(ns, -1);
  }

  // The table has the details of objects but not their bytes, and lists only those in the store's
  // index, not files left in the folder by an earlier run.
  auto objects = app.Store.Objects();
  if (!objects.empty()) {
    html += base::Sprintf("<h2>objects (%d)</h2>\n", static_cast<int64_t>(objects.size()));
    html += "<table><tr><th>account</th><th>bucket</th><th>key</th><th>size</th><th>type</th></tr>\n";
    for (const ObjectInfo& o : objects) {
      html += "<tr><td>" + HtmlEscape(o.Account) + "</td><td>" + HtmlEscape(o.Bucket) + "</td><td>" +
              HtmlEscape(o.Key) + "</td><td>" + std::to_string(o.Size) + "</td><td>" +
              HtmlEscape(o.ContentType) + "</td></tr>\n";
    }
    html += "</table>\n";
  }

  auto triggers = app.Store.Triggers();
  if (!triggers.empty()) {
    html += base::Sprintf("<h2>trigger calls (%d)</h2>\n", static_cast<int64_t>(triggers.size()));
    // The store appends calls as they come, so walking backwards shows the latest first.
    for (auto t = triggers.rbegin(); t != triggers.rend(); ++t) {
      // Cut to 4000 bytes before escaping, so the limit counts bytes of the body and cannot cut an
      // entity such as "&lt;" in half.
      html += "<p class=muted>#" + std::to_string(t->Seq) + " " + HtmlEscape(t->Path) + "</p><pre>" +
              HtmlEscape(t->Body.substr(0, 4000)) + "</pre>\n";
    }
  }

  auto libraries = app.Store.Libraries();
  if (!libraries.empty()) {
    html += "<h2>announced libraries</h2>\n<ul>\n";
    // SetLibraries replaces the list for an email, so each email shows its latest announcement
    // only.
    for (const auto& [email, items] : libraries) {
      html += "<li>" + HtmlEscape(email) + ":";
      for (const LibraryItem& l : items)
        html += " " + HtmlEscape(l.Name) + " (" + HtmlEscape(l.DisplayName) + ")";
      html += "</li>\n";
    }
    html += "</ul>\n";
  }
  html += "</main>\n";
  // The script stands after main because the refresh replaces that element; out here it is not
  // part of the swap.
  html += kRefresh;
  html += "</body></html>\n";
  // Keeps browsers from storing the page, so that reopening it shows the current state.
  res.set_header("Cache-Control", "no-store");
  res.set_content(html, "text/html; charset=utf-8");
}

// Shows one page in full, without the refresh script, so it stays as it was when loaded. A missing
// parameter reads as an empty string and is looked up as such.
void ServePageView(App& app, const httplib::Request& req, httplib::Response& res) {
  const std::string ns = req.get_param_value("namespace");
  const std::string name = req.get_param_value("page");
  // Returns a copy, so a post or take-down arriving meanwhile does not affect this response.
  std::optional<Page> page = app.Store.FindPage(ns, name);
  std::string html;
  pageHead(html, name);
  html += "<p><a href=\"/\">back</a></p>\n";
  if (!page) {
    // Reached also through a link from an older list, when the page has been taken down since. The
    // names come from the request, so they are escaped before being echoed.
    res.status = 404;
    html += "<p>no page " + HtmlEscape(name) + " in " + HtmlEscape(ns) + "</p>\n</body></html>\n";
    res.set_content(html, "text/html; charset=utf-8");
    return;
  }
  html += "<h1>" + HtmlEscape(name) + "</h1>\n<p class=muted>" + HtmlEscape(ns) + " · " +
          HtmlEscape(page->Kind) + " · " + HtmlEscape(page->Path) + " · library " +
          HtmlEscape(page->Library) + " · posted " + std::to_string(page->Posts) + " time(s)</p>\n";
  html +=
      "<p class=muted>arrived " + timeText(page->FirstAt) + " · updated " + timeText(page->LastAt) + "</p>\n";
  if (page->Kind == "card") {
    // A card appears rendered, with its Markdown source in a block that starts folded because it
    // has no open attribute.
    html += "<div class=card>\n" + MarkdownToHtml(page->Content) +
            "</div>\n<details><summary>Markdown</summary><pre>" + HtmlEscape(page->Content) +
            "</pre></details>\n</body></html>\n";
  } else {
    // Other kinds are shown as plain text without the 4000 byte cut of the list.
    html += "<pre>" + HtmlEscape(page->Content) + "</pre>\n</body></html>\n";
  }
  res.set_content(html, "text/html; charset=utf-8");
}

}  // namespace standin
