/*
 * Checks web addresses and decides where a web pane may go. ParseWebLink trims the text, refuses
 * forbidden characters, and splits off an optional http/https scheme, the authority and the tail.
 * It then checks host and port with the helpers above and builds a QUrl, refusing it unless Qt
 * reads back the same scheme, host and port. CheckWebLink, AddWebLinkHost, DeploymentHosts and
 * DecidePaneNavigation all rely on ParseWebLink, so a change there reaches each of them.
 */
#include "core/WebLink.h"

#include "core/Allowlists.h"
#include "core/Deployment.h"
#include "core/Log.h"

namespace rideze {

namespace {

bool IsAsciiLetter(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool IsAsciiDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

bool AllDigits(QStringView text) {
    if (text.isEmpty()) {
        return false;
    }
    for (const QChar c : text) {
        if (!IsAsciiDigit(c)) {
            return false;
        }
    }
    return true;
}

// Blanks, control and format characters (bidirectional overrides among them) and "\", which
// browsers read as "/", have no place anywhere in an address.
bool HasForbiddenCharacter(QStringView text) {
    for (const QChar c : text) {
        const QChar::Category category = c.category();
        if (c.isSpace() || category == QChar::Other_Control || category == QChar::Other_Format ||
            category == QChar::Separator_Line || category == QChar::Separator_Paragraph ||
            c == u'\\') {
            return true;
        }
    }
    return false;
}

// A dotted IPv4 address without leading zeros (which some readers take as octal).
bool IsIpv4Address(QStringView host) {
    if (!IsDottedIpv4(host.toString())) {
        return false;
    }
    for (const QStringView part : host.split(u'.')) {
        if (part.size() > 1 && part[0] == u'0') {
            return false;
        }
    }
    return true;
}

bool IsDnsName(QStringView host) {
    // 253 and 63 are the DNS limits for a whole name and for one label. A trailing dot leaves an
    // empty last label, so "x.net." is refused.
    if (host.isEmpty() || host.size() > 253) {
        return false;
    }
    const QList<QStringView> labels = host.split(u'.');
    for (const QStringView label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-') {
            return false;
        }
        for (const QChar c : label) {
            if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != u'-') {
                return false;
            }
        }
    }
    // "1.2.3" or "x.5" is no name: readers differ on what number it stands for.
    return !AllDigits(labels.back());
}

bool IsHost(QStringView host) {
    // A host of only digits and dots goes to the IPv4 check, so "1.2.3" is refused there rather
    // than passing as a name. "1.2.x" holds a letter and is checked as a name.
    bool numeric = !host.isEmpty();
    for (const QChar c : host) {
        numeric = numeric && (IsAsciiDigit(c) || c == u'.');
    }
    return numeric ? IsIpv4Address(host) : IsDnsName(host);
}

bool IsSchemeText(QStringView text) {
    if (text.isEmpty() || !IsAsciiLetter(text.front())) {
        return false;
    }
    for (const QChar c : text) {
        if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != u'+' && c != u'-' && c != u'.') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<QUrl> ParseWebLink(QStringView given) {
    const QStringView link = given.trimmed();
    if (link.isEmpty() || HasForbiddenCharacter(link)) {
        return std::nullopt;
    }
    // A scheme is what comes before "://" when no "/", "?" or "#" comes first; "host:8080/x"
    // has a colon, but no scheme.
    QString scheme = QStringLiteral("http");
    QStringView rest = link;
    bool schemeGiven = false;
    const qsizetype end = link.indexOf(QLatin1String("://"));
    if (end >= 0) {
        const QStringView before = link.left(end);
        if (IsSchemeText(before)) {
            scheme = before.toString().toLower();
            if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
                return std::nullopt;
            }
            rest = link.mid(end + 3);
            schemeGiven = true;
        }
    }
    qsizetype authorityEnd = 0;
    while (authorityEnd < rest.size() && rest[authorityEnd] != u'/' && rest[authorityEnd] != u'?' &&
           rest[authorityEnd] != u'#') {
        ++authorityEnd;
    }
    const QStringView authority = rest.left(authorityEnd);
    const QStringView tail = rest.mid(authorityEnd);
    // Any "@" refuses the link, so a user part never reaches QUrl.
    if (authority.contains(u'@')) {
        return std::nullopt;
    }
    QStringView host = authority;
    int port = -1;
    if (const qsizetype colon = authority.indexOf(u':'); colon >= 0) {
        host = authority.left(colon);
        const QStringView portText = authority.mid(colon + 1);
        // The length test runs before toInt, so a long run of digits cannot overflow. "00080"
        // passes as port 80, while "0" and "65536" are refused.
        if (!AllDigits(portText) || portText.size() > 5) {
            return std::nullopt;
        }
        port = portText.toInt();
        if (port < 1 || port > 65535) {
            return std::nullopt;
        }
    }
    if (!IsHost(host)) {
        return std::nullopt;
    }
    // Without a scheme the first segment must look like a host, not like a folder.
    if (!schemeGiven && !host.contains(u'.')) {
        return std::nullopt;
    }
    QUrl url(scheme + QStringLiteral("://") + authority.toString() + tail.toString());
    // QUrl may reject the tail or read the host differently, so its result must agree with the
    // checks above. port() is -1 when no port was given, matching port's initial value.
    if (!url.isValid() || url.scheme() != scheme || !url.userInfo().isEmpty() ||
        url.host(QUrl::FullyEncoded) != host.toString().toLower() || url.port() != port) {
        return std::nullopt;
    }
    return url;
}

std::optional<QUrl> CheckWebLink(const QString& link, QStringView what) {
    std::optional<QUrl> url = ParseWebLink(link);
    if (!url) {
        WriteLog(QStringLiteral("link refused (%1): %2").arg(what, Quoted(link, 300)));
    }
    return url;
}

QString WebLinkHost(const QUrl& url) {
    return url.host(QUrl::FullyEncoded).toLower();
}

void AddWebLinkHost(QStringList& hosts, const QString& link) {
    if (const std::optional<QUrl> url = ParseWebLink(link)) {
        const QString host = WebLinkHost(*url);
        // Keeps the list free of duplicates; a refused link adds nothing.
        if (!hosts.contains(host)) {
            hosts.append(host);
        }
    }
}

QStringList DeploymentHosts() {
    QStringList hosts;
    // Fewer than two hosts result when an address is refused or both addresses share a host.
    AddWebLinkHost(hosts, QString::fromLatin1(deployment::kAccountBase));
    AddWebLinkHost(hosts, QString::fromLatin1(deployment::kUpdateBase));
    return hosts;
}

bool IsBlankPage(const QUrl& url) {
    return url.scheme() == QLatin1String("about") && url.path() == QLatin1String("blank") &&
           !url.hasQuery() && !url.hasFragment();
}

PaneDecision DecidePaneNavigation(const QUrl& url, PaneRequest request, bool mainFrame,
                                  const QStringList& allowedHosts) {
    // The blank page is shown for every request except a new window. A new window goes on to the
    // link check, which refuses about:.
    if (request != PaneRequest::NewWindow && IsBlankPage(url)) {
        return PaneDecision::Show;
    }
    // A URL from the pane is checked in its fully encoded form, under the same rules as a typed
    // address.
    const std::optional<QUrl> link = ParseWebLink(url.toString(QUrl::FullyEncoded));
    if (!link) {
        return PaneDecision::Refuse;
    }
    switch (request) {
        case PaneRequest::OwnLoad:
        case PaneRequest::Reload:
            return PaneDecision::Show;
        case PaneRequest::NewWindow:
            return PaneDecision::OpenInBrowser;
        case PaneRequest::Navigation:
            break;
    }
    // Frames inside a page of an allowed host are that page's business; the page itself
    // stays on the hosts the pane was given.
    if (!mainFrame || allowedHosts.contains(WebLinkHost(*link))) {
        return PaneDecision::Show;
    }
    return PaneDecision::OpenInBrowser;
}

}  // namespace rideze
