#!/usr/bin/python3
"""An independent NTLM peer for sspd's interoperation tests.

Drives gss-ntlmssp (through python3-gssapi) as acceptor or initiator, or
python3-ntlm-auth as initiator, and answers one command a line on stdin:
  step B64|-          the next token in; "token B64" (more to come) or "done B64|-"
  wrap B64            seal a message: "ok B64" (signature and sealed bytes)
  unwrap B64          "ok B64" with the plain text, or "error ..."
  sign B64            "ok B64" with the 16-byte signature
  verify B64 B64      message, signature: "ok" or "error ..."
  name                the peer's idea of the other side: "ok NAME"
Run it with Debian's /usr/bin/python3, the interpreter those packages serve.
"""
import argparse
import base64
import sys


def b64(data):
    return base64.b64encode(bytes(data)).decode() if data else "-"


def unb64(text):
    return b"" if text == "-" else base64.b64decode(text)


class GssPeer:
    def __init__(self, role, user, domain, password):
        import gssapi
        import gssapi.raw
        self.gssapi = gssapi
        ntlm = gssapi.OID.from_int_seq("1.3.6.1.4.1.311.2.2.10")
        flags = (gssapi.RequirementFlag.integrity | gssapi.RequirementFlag.confidentiality |
                 gssapi.RequirementFlag.replay_detection | gssapi.RequirementFlag.out_of_sequence_detection)
        if role == "acceptor":
            creds = gssapi.Credentials(usage="accept", mechs=[ntlm])
            self.ctx = gssapi.SecurityContext(creds=creds, usage="accept")
        else:
            name = gssapi.Name(domain + "\\" + user, gssapi.NameType.user)
            creds = gssapi.raw.acquire_cred_with_password(name, password.encode(), usage="initiate",
                                                          mechs=[ntlm]).creds
            target = gssapi.Name("host@sspd", gssapi.NameType.hostbased_service)
            self.ctx = gssapi.SecurityContext(name=target, creds=gssapi.Credentials(creds), usage="initiate",
                                              mech=ntlm, flags=flags)

    def step(self, token):
        out = self.ctx.step(token if token else None)
        return out, self.ctx.complete

    def wrap(self, data):
        return self.ctx.wrap(data, True).message

    def unwrap(self, data):
        result = self.ctx.unwrap(data)
        if not result.encrypted:
            raise ValueError("not sealed")
        return result.message

    def sign(self, data):
        return self.ctx.get_signature(data)

    def verify(self, data, signature):
        self.ctx.verify_signature(data, signature)

    def name(self):
        peer = self.ctx.initiator_name if self.ctx.usage == "accept" else self.ctx.target_name
        return str(peer).rstrip("\x00")  # gss-ntlmssp ends the name with a zero


LEGACY_CONF = "NTLM_PEER_OPENSSL_CONF"


def RunWithLegacyOpenssl():
    """ntlm-auth takes MD4 from hashlib, which OpenSSL 3 keeps in its legacy
    provider: run again under a configuration that loads it."""
    import os
    import tempfile
    if os.environ.get(LEGACY_CONF):
        import hashlib  # OpenSSL reads its configuration now
        hashlib.new("md4")
        os.unlink(os.environ[LEGACY_CONF])
        return
    conf = tempfile.NamedTemporaryFile("w", prefix="ntlm-peer-openssl-", suffix=".cnf", delete=False)
    conf.write("openssl_conf = peer_init\n[peer_init]\nproviders = peer_providers\n[peer_providers]\n"
               "default = peer_default\nlegacy = peer_legacy\n[peer_default]\nactivate = 1\n"
               "[peer_legacy]\nactivate = 1\n")
    conf.close()
    os.environ["OPENSSL_CONF"] = os.environ[LEGACY_CONF] = conf.name
    os.execv(sys.executable, [sys.executable] + sys.argv)


class NtlmAuthPeer:
    """python3-ntlm-auth: a client only."""

    def __init__(self, role, user, domain, password):
        if role != "initiator":
            raise SystemExit("ntlm-auth serves only as initiator")
        from ntlm_auth.ntlm import NtlmContext
        self.ctx = NtlmContext(user, password, domain=domain, workstation="PEER", ntlm_compatibility=5)
        self.steps = 0

    def step(self, token):
        self.steps += 1
        out = self.ctx.step(token if token else None)
        return out, self.steps >= 2

    def wrap(self, data):
        return self.ctx.wrap(data)

    def unwrap(self, data):
        return self.ctx.unwrap(data)

    # ntlm-auth has no public signing calls; its session's own are used.
    def sign(self, data):
        signature = self.ctx._session_security._get_signature(data)
        return signature.get_data() if hasattr(signature, "get_data") else signature

    def verify(self, data, signature):
        self.ctx._session_security._verify_signature(data, signature)

    def name(self):
        return "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--peer", choices=["gssapi", "ntlm-auth"], required=True)
    parser.add_argument("--role", choices=["acceptor", "initiator"], required=True)
    parser.add_argument("--user", default="")
    parser.add_argument("--domain", default="")
    parser.add_argument("--password", default="")
    args = parser.parse_args()
    if args.peer == "ntlm-auth":
        RunWithLegacyOpenssl()
    try:
        peer = (GssPeer if args.peer == "gssapi" else NtlmAuthPeer)(args.role, args.user, args.domain,
                                                                     args.password)
    except Exception as e:  # the peer cannot even start: say so on the first command
        peer = None
        start_error = "%s: %s" % (type(e).__name__, str(e).replace("\n", " "))
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if peer is None:
                raise RuntimeError(start_error)
            command = words[0]
            if command == "step":
                out, complete = peer.step(unb64(words[1]))
                print(("done " if complete else "token ") + b64(out))
            elif command == "wrap":
                print("ok " + b64(peer.wrap(unb64(words[1]))))
            elif command == "unwrap":
                print("ok " + b64(peer.unwrap(unb64(words[1]))))
            elif command == "sign":
                print("ok " + b64(peer.sign(unb64(words[1]))))
            elif command == "verify":
                peer.verify(unb64(words[1]), unb64(words[2]))
                print("ok")
            elif command == "name":
                print("ok " + peer.name())
            else:
                print("error unknown command")
        except Exception as e:
            print("error %s: %s" % (type(e).__name__, str(e).replace("\n", " ")))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
