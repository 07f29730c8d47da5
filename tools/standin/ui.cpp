// A small HTML view of what arrived, for a person watching a demo.
#include <set>

#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"
#include "tools/standin/app.hpp"

namespace standin {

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
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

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

const char* const kHead = R"(<!doctype html>
<html lang="zh-Hant"><head><meta charset="utf-8"><title>%s</title>
<style>
body{font-family:system-ui,sans-serif;margin:2em;max-width:70em}
table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:.2em .6em;text-align:left}
pre{background:#f6f6f6;padding:1em;white-space:pre-wrap}.muted{color:#777}
</style></head><body>
)";

void pageHead(std::string& html, const std::string& title) {
  html += base::Sprintf(kHead, HtmlEscape(title));
}

}  // namespace

void ServeIndexPage(App& app, httplib::Response& res) {
  std::string html;
  pageHead(html, "standin");
  html += "<h1>standin</h1>\n<p class=muted>" + HtmlEscape(app.BaseURL(app.main_port)) +
          " · <a href=\"/_admin/state\">state</a> · <a href=\"/_admin/requests\">requests</a>"
          " · <a href=\"/_admin/faults\">faults</a></p>\n";

  auto pages = app.state.Pages();
  std::set<std::string> shown;
  auto section = [&](const std::string& ns, int account) {
    shown.insert(ns);
    html += "<h2>" + HtmlEscape(ns) + "</h2>\n";
    if (account >= 0) {
      const AccountSpec& a = app.opts.accounts[account];
      html += "<p class=muted>" + HtmlEscape(app.CypherURL(account));
      if (!a.instance_name.empty()) html += " · " + HtmlEscape(a.instance_name);
      if (!a.email.empty()) html += " · " + HtmlEscape(a.email);
      html += "</p>\n";
    }
    auto it = pages.find(ns);
    if (it == pages.end() || (it->second.pages.empty() && it->second.takedowns.empty())) {
      html += "<p class=muted>nothing received</p>\n";
      return;
    }
    if (!it->second.pages.empty()) {
      html +=
          "<table><tr><th>page</th><th>kind</th><th>path</th><th>library</th><th>posts</th><th>shape</th></"
          "tr>\n";
      for (const auto& [name, page] : it->second.pages) {
        html += "<tr><td><a href=\"/ui/page?namespace=" + queryEscape(ns) + "&amp;page=" + queryEscape(name) +
                "\">" + HtmlEscape(name.empty() ? "(empty)" : name) + "</a></td><td>" +
                HtmlEscape(page.kind) + "</td><td>" + HtmlEscape(page.path) + "</td><td>" +
                HtmlEscape(page.library) + "</td><td>" + std::to_string(page.posts) + "</td><td>" +
                (page.kind != "card" ? ""
                 : page.shape_ok     ? "ok"
                                     : "not a card") +
                "</td></tr>\n";
      }
      html += "</table>\n";
    }
    if (!it->second.takedowns.empty()) {
      html += "<p>taken down:</p><ul>\n";
      for (const Takedown& t : it->second.takedowns) {
        html += "<li>" + HtmlEscape(t.page_name) + " <span class=muted>(" + HtmlEscape(t.path) +
                (t.existed ? "" : ", was not there") + ")</span></li>\n";
      }
      html += "</ul>\n";
    }
  };
  for (size_t i = 0; i < app.opts.accounts.size(); ++i) section(app.opts.accounts[i].ns, static_cast<int>(i));
  for (const auto& [ns, space] : pages) {
    if (!shown.contains(ns)) section(ns, -1);
  }

  auto objects = app.state.Objects();
  html += base::Sprintf("<h2>objects (%d)</h2>\n", static_cast<int64_t>(objects.size()));
  if (!objects.empty()) {
    html += "<table><tr><th>account</th><th>bucket</th><th>key</th><th>size</th><th>type</th></tr>\n";
    for (const ObjectInfo& o : objects) {
      html += "<tr><td>" + HtmlEscape(o.account) + "</td><td>" + HtmlEscape(o.bucket) + "</td><td>" +
              HtmlEscape(o.key) + "</td><td>" + std::to_string(o.size) + "</td><td>" +
              HtmlEscape(o.content_type) + "</td></tr>\n";
    }
    html += "</table>\n";
  }

  auto triggers = app.state.Triggers();
  html += base::Sprintf("<h2>trigger calls (%d)</h2>\n", static_cast<int64_t>(triggers.size()));
  for (const TriggerCall& t : triggers) {
    html += "<p class=muted>#" + std::to_string(t.seq) + " " + HtmlEscape(t.path) + "</p><pre>" +
            HtmlEscape(t.body.substr(0, 4000)) + "</pre>\n";
  }

  auto libraries = app.state.Libraries();
  if (!libraries.empty()) {
    html += "<h2>announced libraries</h2>\n<ul>\n";
    for (const auto& [email, items] : libraries) {
      html += "<li>" + HtmlEscape(email) + ":";
      for (const LibraryItem& l : items)
        html += " " + HtmlEscape(l.name) + " (" + HtmlEscape(l.display_name) + ")";
      html += "</li>\n";
    }
    html += "</ul>\n";
  }
  html += "</body></html>\n";
  res.set_content(html, "text/html; charset=utf-8");
}

void ServePageView(App& app, const httplib::Request& req, httplib::Response& res) {
  const std::string ns = req.get_param_value("namespace");
  const std::string name = req.get_param_value("page");
  std::optional<Page> page = app.state.FindPage(ns, name);
  std::string html;
  pageHead(html, name);
  html += "<p><a href=\"/\">back</a></p>\n";
  if (!page) {
    res.status = 404;
    html += "<p>no page " + HtmlEscape(name) + " in " + HtmlEscape(ns) + "</p>\n</body></html>\n";
    res.set_content(html, "text/html; charset=utf-8");
    return;
  }
  html += "<h1>" + HtmlEscape(name) + "</h1>\n<p class=muted>" + HtmlEscape(ns) + " · " +
          HtmlEscape(page->kind) + " · " + HtmlEscape(page->path) + " · library " +
          HtmlEscape(page->library) + " · posted " + std::to_string(page->posts) + " time(s)</p>\n";
  html += "<pre>" + HtmlEscape(page->content) + "</pre>\n</body></html>\n";
  res.set_content(html, "text/html; charset=utf-8");
}

}  // namespace standin
