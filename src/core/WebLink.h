#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <QUrl>
#include <optional>

namespace rideze {

// The one check every address the client opens or shows in a web pane goes through: the
// version file's links, the skin's addresses, the pages a pane is sent to.
//
// Accepted: "http://" or "https://" (any case), then a host and an optional port 1..65535,
// then anything but blanks, control and format characters and "\". The host is a DNS name
// (ASCII labels of letters, digits and inner "-", not ending in an all-digit label) or an IPv4
// address written as four decimal numbers. No user part ("user@host"), no IPv6 literal.
// Written without a scheme, an address means http when its first segment is such a host with
// a dot in it, optionally with a port ("www.x.net/a", "127.0.0.1:8080/a"); anything else
// without a scheme ("/etc/shadow", "etc/shadow", "localhost/x", "javascript:…") is refused, as
// is every other scheme (file:, data:, javascript:, about:, ftp: …).
//
// Returns the address as a URL (scheme and host in lower case), or nothing when refused.
std::optional<QUrl> ParseWebLink(QStringView link);

// ParseWebLink; a refused link is logged on one line, escaped, with `what` it was.
std::optional<QUrl> CheckWebLink(const QString& link, QStringView what);

// The host of an accepted URL, as compared with a host list: lower case, IDN in ASCII form.
QString WebLinkHost(const QUrl& url);
// Adds the host of `link` to `hosts` when the link is accepted and the host not yet listed.
void AddWebLinkHost(QStringList& hosts, const QString& link);

// The deployment's own hosts: the account service's pages and the update host. The built-in
// addresses may be written with or without a scheme.
QStringList DeploymentHosts();

// Whether `url` is the blank page a pane shows between two pages.
bool IsBlankPage(const QUrl& url);

// What asked a web pane to show a page.
enum class PaneRequest {
    OwnLoad,     // the window (or the skin's home page) sent the pane there
    Navigation,  // the page itself: a link, a form, a script, a redirect, history
    Reload,      // the page shown, again
    NewWindow,   // window.open, target="_blank"
};

enum class PaneDecision {
    Show,           // the pane loads it
    OpenInBrowser,  // the user's browser gets it; the pane stays where it is
    Refuse,         // nothing opens
};

// Where a pane may go: the window's own addresses (checked), the blank page, and frames the
// page embeds stay in the pane; the page itself moves only to `allowedHosts` (lower case) and
// sends the user's browser to any other web address, as it does with every new window; an
// address the link check refuses opens nowhere.
PaneDecision DecidePaneNavigation(const QUrl& url, PaneRequest request, bool mainFrame,
                                  const QStringList& allowedHosts);

}  // namespace rideze
