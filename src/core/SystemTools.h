#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace rideze {

// The averaged result of five echo requests.
struct EchoResult {
    std::uint32_t address = 0;  // the probed IPv4 address, network byte order
    std::uint32_t status = 0;   // 0 = answered, 11010 = timed out
    std::uint32_t roundTripMs = 0;
};

// Five echo requests, one after the other, each waiting up to 1000 ms. When all five are
// answered the slowest is dropped and the other four averaged; otherwise the answered ones
// are averaged. None answered: status 11010.
EchoResult EchoProbe(std::uint32_t address, const QByteArray& payload);

// Whether `text` is a dotted IPv4 address: four decimal numbers 0-255, nothing else.
bool IsDottedIpv4(const QString& text);
// Whether `text` is a decimal port 1-65535, nothing else.
bool IsPortNumber(const QString& text);

// Makes the hosts file map the service's host name to `address`: every line naming the host
// is dropped and "address host" appended. The file is replaced atomically. An address that
// is not a dotted IPv4 address is refused and logged. Returns whether the file was written.
bool WriteHostsEntry(const QString& address);

// Makes a service start automatically and starts it unless it already runs; waits for it
// to report running (bounded). Shows the system message box on the failures it names.
struct ServicePolling {
    int intervalMs = 250;
    int maxWaitMs = 30000;
};
bool EnsureServiceRunning(const QString& name, ServicePolling polling = {});
bool EnsureIpsecServices();

// Whether the dial-up service may use IPsec for L2TP; the process-wide mirror of the policy.
bool IpsecAllowed();
void SetIpsecAllowed(bool allowed);
// Reads the policy: true when IPsec is allowed (and when the value is absent); false when
// the key cannot be opened.
bool ReadIpsecPolicy();
// Writes the policy from IpsecAllowed(); failures are ignored.
void WriteIpsecPolicy();

// The first IPv4 address of the adapter named `name`, or an empty text.
QString AdapterAddressByName(const QString& name);

// The browser proxy list taken at start, in the locale's 8-bit encoding; empty when none.
QByteArray BrowserProxy();
// Takes the snapshot of the browser proxy and logs it.
void SnapshotBrowserProxy();

// Seconds since 1970-01-01 UTC in decimal.
QString CurrentTimeText();

// Text conversions between the locale's 8-bit encoding, UTF-8 and UTF-16.
inline constexpr unsigned kCodePageAnsi = 0;
inline constexpr unsigned kCodePageUtf8 = 65001;
QString AnsiToWide(const QByteArray& text);
QByteArray WideToMultiByte(const QString& text, unsigned codePage);
QString Utf8ToWide(const QByteArray& text);

// Opens a file or an address with the desktop's default handler ("xdg-open"), without
// waiting for it. Refuses an empty target and one starting with "-" (it would be read as an
// option). Returns whether the handler started.
bool ShellOpen(const QString& target);
// What ShellOpen hands the handler: an address written without a scheme ("www.x.net/a",
// as the service's links are) gets "http://", which the shell's "open" assumed; absolute
// paths and addresses with a scheme stay as they are.
QString ShellOpenTarget(const QString& target);

bool FileReadable(const QString& path);
// Moves a file; true when the move FAILED. An existing destination makes it fail.
bool MoveFileFailed(const QString& from, const QString& to);

}  // namespace rideze
