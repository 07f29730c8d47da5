// Settings of the tray that a build fixes and a test may move: the install
// page, the portal's host label prefixes and, for loopback hosts only, the
// portal's scheme.
#pragma once

#include <string>

namespace tray {

// The product's install page (OSTREL_INSTALL_PAGE_URL).
std::string InstallPageURL();
// The web UI's host label prefix, with its dot (OSTREL_PORTAL_WEB_PREFIX).
std::string WebHostPrefix();
// The executor's host label prefix, with its dot (OSTREL_PORTAL_EXECUTOR_PREFIX).
std::string ExecutorHostPrefix();
// "https", or "http" when OSTREL_PORTAL_SCHEME=http and `host` (with or
// without its port) is a loopback address; never plain HTTP otherwise.
std::string PortalScheme(const std::string& host);

}  // namespace tray
