// What the processes of this user on this machine changed on one token, so
// that each process notices another's change before it trusts what it read
// of the token earlier.
//
// One named section per token serial number, "Local\ZimoTokenChanges.<the
// serial's bytes in hexadecimal>", made by whichever process first opens
// it (the device operator at its first change of the token, a reader such
// as the PKCS#11 token object when it opens the token) with an owner and a
// DACL of the calling user only, and used only when its owner is that user.
// It lives while any process holds it open. It holds:
// - a count of changes that only grows: every container, key pair,
//   certificate and file the device operator makes, writes or deletes adds
//   one once the token answered (a reader that reads the count before it
//   reads the token sees every later change as a new count);
// - per container name, the count at which the container was last made
//   (its stamp), written before the token makes it and cleared once the
//   token deleted it: a container deleted and made again under its name has
//   another stamp, so a reader tells it from the one it knew;
// - beside it, per key spec, the count at which a key pair was last made
//   (generated or imported) in that container, written before the token
//   makes it: a key pair made again in place has another stamp;
// - and per key spec the count at which a certificate was last written in
//   the container, written before the token writes it: a certificate
//   replaced in place (a renewal, or one of another key) has another stamp.
// The section opens with a magic word that names this layout: a section of
// another layout (or size) under the name is refused, as one of another
// owner is. No count or stamp is ever 0, which means "none".
//
// A process of the same user can write the section: it can force reloads,
// or hide a change by writing back the count a reader saw last, or a stamp;
// it could as well delete the user's keys itself. Programs that do not use
// the section (older middleware, another vendor's) change the token
// unseen, as before.
//
// Threads: the section is the only shared state; every access is an
// interlocked or volatile access of its own. Writers of the container
// stamps are the token's operations, which run under the token's mutex.
#pragma once

#include <zimo/ZiDefs.h>

#include <cstdint>
#include <memory>

class CTokenChanges {
 public:
  virtual ~CTokenChanges() = default;
  // The section of the token with this serial number (nSerialLen bytes, or
  // up to a NUL); null when it cannot be opened or another account owns it.
  static std::unique_ptr<CTokenChanges> Open(const char* pszSerial, unsigned nSerialLen);

  // The count of changes: one memory read.
  virtual std::uint64_t Count() const = 0;
  // One more change; the new count.
  virtual std::uint64_t Bump() = 0;
  // The stamp of a container about to be made, written now under its name.
  // It stays whatever the token answers: a command whose reply was lost may
  // have made the container, and a needless new stamp only costs a holder
  // of the old one a refusal, while the old stamp put back would let it act
  // on the new container.
  virtual std::uint64_t StampContainer(const char* pszName) = 0;
  // The container is gone: its name has no stamp any more.
  virtual void ForgetContainer(const char* pszName) = 0;
  // The stamp of a container name; 0 for a container no process stamped.
  virtual std::uint64_t ContainerStamp(const char* pszName) const = 0;
  // The stamp of a key pair about to be made in the container (byKeySpec
  // 1: exchange, 2: signature), written now and kept whatever the token
  // answers (as a container's); a container no process stamped gets a
  // container stamp with it.
  virtual std::uint64_t StampKeyPair(const char* pszName, unsigned byKeySpec) = 0;
  // The stamp of the container's key pair of that spec; 0 for one no
  // process stamped.
  virtual std::uint64_t KeyPairStamp(const char* pszName, unsigned byKeySpec) const = 0;
  // The stamp of a certificate about to be written in the container beside
  // the pair of byKeySpec, written now and kept whatever the token answers
  // (as a key pair's).
  virtual std::uint64_t StampCertificate(const char* pszName, unsigned byKeySpec) = 0;
  // The stamp of the container's certificate of that spec; 0 for one no
  // process stamped.
  virtual std::uint64_t CertificateStamp(const char* pszName, unsigned byKeySpec) const = 0;
};
