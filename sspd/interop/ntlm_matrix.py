#!/usr/bin/python3
"""sspd's NTLM through libauthgate.so against independent peers, as black boxes.

Starts sspd on a private socket, loads libauthgate.so (ctypes) and serves a
small loopback HTTP server whose NTLM is AcceptSecurityContext through the
library; then runs each peer against it (curl --ntlm, requests-ntlm,
python3-ntlm-auth, impacket, Samba's ntlm_auth) and our client
(InitializeSecurityContextW through the library) against gss-ntlmssp's
acceptor, in the variants that matter: weak keys, no sealing, channel
bindings the same and different, user@domain, weak responses. Prints one row
per case: peer, role, variant, the status, the flags of the three messages,
sspd's log line; exits 1 when a case does not end as expected.

usage: ntlm_matrix.py --sspd PATH --library PATH [--markdown]
Exit 77 (skipped) when a peer is missing, unless CI is set in the environment.
Run with Debian's /usr/bin/python3, the interpreter the peers are packaged for.
"""
import argparse
import base64
import ctypes as C
import http.client
import http.server
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntlm_peer  # noqa: E402  (the gss-ntlmssp and ntlm-auth peers)

OK, CONTINUE = 0, 0x00090312
NAMES = {0: "SEC_E_OK", 0x00090312: "SEC_I_CONTINUE_NEEDED", 0x8009030C: "SEC_E_LOGON_DENIED",
         0x80090331: "SEC_E_ALGORITHM_MISMATCH", 0x80090346: "SEC_E_BAD_BINDINGS",
         0x80090302: "SEC_E_UNSUPPORTED_FUNCTION", 0x80090308: "SEC_E_INVALID_TOKEN",
         0x8009030F: "SEC_E_MESSAGE_ALTERED"}
ASC_REQUIREMENTS = 0x4 | 0x8 | 0x10 | 0x20000  # replay, sequence, confidentiality, integrity
ISC_REQUIREMENTS = 0x4 | 0x8 | 0x10 | 0x10000
TLS_DATA = b"tls-server-end-point:" + bytes(range(32))
OTHER_TLS_DATA = b"tls-server-end-point:" + bytes(32)


def StatusName(status):
    return NAMES.get(status, "0x%08X" % status) if status is not None else "-"


# ------------------------------------------------------------------ the library

class SecHandle(C.Structure):
    _fields_ = [("lower", C.c_size_t), ("upper", C.c_size_t)]


class SecBuffer(C.Structure):
    _fields_ = [("cbBuffer", C.c_uint32), ("BufferType", C.c_uint32), ("pvBuffer", C.c_void_p)]


class SecBufferDesc(C.Structure):
    _fields_ = [("ulVersion", C.c_uint32), ("cBuffers", C.c_uint32), ("pBuffers", C.POINTER(SecBuffer))]


class Identity(C.Structure):
    _fields_ = [("User", C.c_void_p), ("UserLength", C.c_uint32), ("Domain", C.c_void_p),
                ("DomainLength", C.c_uint32), ("Password", C.c_void_p), ("PasswordLength", C.c_uint32),
                ("Flags", C.c_uint32)]


def Wide(text):
    return (C.c_uint16 * (len(text) + 1))(*[ord(c) for c in text], 0)


class Buffers:
    """A descriptor of (type, bytes or capacity) buffers, kept alive with it."""

    def __init__(self, *parts):
        self.storage = []
        self.array = (SecBuffer * len(parts))()
        for i, (kind, data) in enumerate(parts):
            raw = C.create_string_buffer(data, len(data)) if isinstance(data, bytes) else C.create_string_buffer(data)
            self.storage.append(raw)
            self.array[i] = SecBuffer(len(raw), kind, C.cast(raw, C.c_void_p))
        self.desc = SecBufferDesc(0, len(parts), self.array)

    def bytes(self, i):
        return self.storage[i].raw[:self.array[i].cbBuffer]


class Library:
    def __init__(self, path):
        self.lib = C.CDLL(path)
        for name in ("AcquireCredentialsHandleW", "InitializeSecurityContextW", "AcceptSecurityContext",
                     "EncryptMessage", "DecryptMessage", "MakeSignature", "VerifySignature",
                     "DeleteSecurityContext", "FreeCredentialsHandle", "NTLMSetUserInfo"):
            getattr(self.lib, name).restype = C.c_uint32

    def SetUser(self, user, password):
        return self.lib.NTLMSetUserInfo(Wide(user), Wide(password))

    def Credential(self, inbound, user=None, domain=None, password=None):
        handle, expiry = SecHandle(), C.c_int64()
        identity = None
        if user is not None:
            self.keep = [Wide(user), Wide(domain or ""), Wide(password)]
            identity = Identity(C.cast(self.keep[0], C.c_void_p), len(user),
                                C.cast(self.keep[1], C.c_void_p) if domain else None, len(domain or ""),
                                C.cast(self.keep[2], C.c_void_p), len(password), 2)  # 2: wide strings
        status = self.lib.AcquireCredentialsHandleW(None, Wide("NTLM"), 1 if inbound else 2, None,
                                                    C.byref(identity) if identity else None, None, None,
                                                    C.byref(handle), C.byref(expiry))
        return status, handle

    def Accept(self, credential, context, token, bindings=None):
        parts = [(2, token)] + ([(14, ChannelBindingsStruct(bindings))] if bindings else [])
        inputs, output = Buffers(*parts), Buffers((2, 4096))
        attributes, expiry = C.c_uint32(), C.c_int64()
        new = SecHandle()
        status = self.lib.AcceptSecurityContext(C.byref(credential), C.byref(context) if context else None,
                                                C.byref(inputs.desc), ASC_REQUIREMENTS, 0x10, C.byref(new),
                                                C.byref(output.desc), C.byref(attributes), C.byref(expiry))
        return status, new, output.bytes(0), attributes.value

    def Initialize(self, credential, context, token, target, bindings=None):
        inputs = None
        if token is not None:
            parts = [(2, token)] + ([(14, ChannelBindingsStruct(bindings))] if bindings else [])
            inputs = Buffers(*parts)
        output = Buffers((2, 4096))
        attributes, expiry = C.c_uint32(), C.c_int64()
        new = SecHandle()
        status = self.lib.InitializeSecurityContextW(C.byref(credential), C.byref(context) if context else None,
                                                     Wide(target), ISC_REQUIREMENTS, 0, 0x10,
                                                     C.byref(inputs.desc) if inputs else None, 0, C.byref(new),
                                                     C.byref(output.desc), C.byref(attributes), C.byref(expiry))
        return status, new, output.bytes(0), attributes.value

    def Seal(self, context, data):
        message = Buffers((2, 16), (1, data))
        status = self.lib.EncryptMessage(C.byref(context), 0, C.byref(message.desc), 0)
        return status, message.bytes(0) + message.bytes(1)

    def Unseal(self, context, sealed):
        message = Buffers((2, sealed[:16]), (1, sealed[16:]))
        qop = C.c_uint32()
        status = self.lib.DecryptMessage(C.byref(context), C.byref(message.desc), 0, C.byref(qop))
        return status, message.bytes(1)

    def Sign(self, context, data):
        message = Buffers((1, data), (2, 16))
        status = self.lib.MakeSignature(C.byref(context), 0, C.byref(message.desc), 0)
        return status, message.bytes(1)

    def Verify(self, context, data, signature):
        message = Buffers((1, data), (2, signature))
        qop = C.c_uint32()
        return self.lib.VerifySignature(C.byref(context), C.byref(message.desc), 0, C.byref(qop))


def ChannelBindingsStruct(application_data):
    """SEC_CHANNEL_BINDINGS with application data only, as a TLS server has them."""
    return struct.pack("<8I", 0, 0, 0, 0, 0, 0, len(application_data), 32) + application_data


def Flags(token, at):
    return struct.unpack_from("<I", token, at)[0] if token and len(token) >= at + 4 else None


# ------------------------------------------------------------------ the HTTP server

class Server:
    """One NTLM exchange per connection, through AcceptSecurityContext; the
    path /cbt/same or /cbt/other gives the server channel bindings."""

    def __init__(self, library):
        self.library = library
        status, self.credential = library.Credential(inbound=True)
        assert status == 0, StatusName(status)
        self.last = {}
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                header = self.headers.get("Authorization", "")
                if not header.startswith("NTLM "):
                    self.context = None
                    return self.Reply(401, "NTLM")
                token = base64.b64decode(header[5:])
                bindings = TLS_DATA if self.path.startswith("/cbt/") else None
                first = getattr(self, "context", None) is None
                status, context, out, attributes = server.library.Accept(server.credential, self.context
                                                                         if not first else None, token, bindings)
                record = server.last
                if first:
                    server.last = record = {"negotiate": Flags(token, 12), "challenge": Flags(out, 20)}
                else:
                    record["authenticate"] = Flags(token, 60)
                record["status"], record["attributes"] = status, attributes
                if status == CONTINUE:
                    self.context = context
                    return self.Reply(401, "NTLM " + base64.b64encode(out).decode())
                self.context = None
                if status == OK:
                    return self.Reply(200, None, b"welcome\n")
                self.close_connection = True
                return self.Reply(401, "NTLM")

            def Reply(self, code, authenticate, body=b""):
                self.send_response(code)
                if authenticate:
                    self.send_header("WWW-Authenticate", authenticate)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)


def HttpExchange(server, path, first_token, next_token):
    """A token client over one kept-alive connection: the HTTP code."""
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        connection.request("GET", path, headers={"Authorization": "NTLM " + base64.b64encode(first_token).decode()})
        response = connection.getresponse()
        response.read()
        challenge = response.getheader("WWW-Authenticate", "")
        if response.status != 401 or not challenge.startswith("NTLM "):
            return response.status
        token = next_token(base64.b64decode(challenge[5:]))
        connection.request("GET", path, headers={"Authorization": "NTLM " + base64.b64encode(token).decode()})
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


# ------------------------------------------------------------------ peers as clients

def Curl(server, user, password, path="/"):
    result = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--ntlm", "-u",
                             user + ":" + password, server.url(path)], capture_output=True, text=True, timeout=30)
    return int(result.stdout or 0)


def RequestsNtlm(server, user, password, path="/"):
    import requests
    from requests_ntlm import HttpNtlmAuth
    return requests.get(server.url(path), auth=HttpNtlmAuth(user, password), timeout=10).status_code


def NtlmAuth(server, level, password="s3cret", path="/"):
    from ntlm_auth.ntlm import NtlmContext
    context = NtlmContext("ann", password, domain="LAB", workstation="PEER", ntlm_compatibility=level)
    return HttpExchange(server, path, context.step(), context.step)


def Impacket(server, clear=0, v2=True, password="s3cret", path="/"):
    from impacket import ntlm
    negotiate = ntlm.getNTLMSSPType1("PEER", "", signingRequired=True, use_ntlmv2=v2)
    negotiate["flags"] &= ~clear

    def answer(challenge):
        authenticate, _ = ntlm.getNTLMSSPType3(negotiate, challenge, "ann", password, "LAB", use_ntlmv2=v2)
        return authenticate.getData()
    return HttpExchange(server, path, negotiate.getData(), answer)


def SambaNtlmAuth(server, options=(), path="/"):
    helper = subprocess.Popen(["ntlm_auth", "--helper-protocol=ntlmssp-client-1", "--username=ann",
                               "--password=s3cret", "--domain=LAB"] + ["--option=" + o for o in options],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(line):
        helper.stdin.write(line + "\n")
        helper.stdin.flush()
        return helper.stdout.readline().split()

    try:
        first = ask("YR")
        return HttpExchange(server, path, base64.b64decode(first[1]),
                            lambda challenge: base64.b64decode(ask("TT " + base64.b64encode(challenge).decode())[1]))
    finally:
        helper.stdin.close()
        helper.wait(timeout=10)


def Gss(server, bindings=None, path="/"):
    import gssapi
    import gssapi.raw
    mech = gssapi.OID.from_int_seq("1.3.6.1.4.1.311.2.2.10")
    name = gssapi.Name("LAB\\ann", gssapi.NameType.user)
    creds = gssapi.raw.acquire_cred_with_password(name, b"s3cret", usage="initiate", mechs=[mech]).creds
    flags = gssapi.RequirementFlag.integrity | gssapi.RequirementFlag.confidentiality
    cb = gssapi.raw.ChannelBindings(application_data=bindings) if bindings else None
    context = gssapi.SecurityContext(name=gssapi.Name("HTTP@sspd", gssapi.NameType.hostbased_service),
                                     creds=gssapi.Credentials(creds), usage="initiate", mech=mech, flags=flags,
                                     channel_bindings=cb)
    return HttpExchange(server, path, context.step(), context.step)


# ------------------------------------------------------------------ our client against gss-ntlmssp's acceptor

def OurClientAgainstGss(library, acceptor_bindings=None, our_bindings=None, tamper=False):
    """Our client through the library, gss-ntlmssp accepting: the status of
    the logon (0 or the step that failed) and the message round trip."""
    import gssapi
    mech = gssapi.OID.from_int_seq("1.3.6.1.4.1.311.2.2.10")
    cb = gssapi.raw.ChannelBindings(application_data=acceptor_bindings) if acceptor_bindings else None
    acceptor = gssapi.SecurityContext(creds=gssapi.Credentials(usage="accept", mechs=[mech]), usage="accept",
                                      channel_bindings=cb)
    status, credential = library.Credential(inbound=False, user="ann", domain="LAB", password="s3cret")
    assert status == 0, StatusName(status)
    status, context, negotiate, _ = library.Initialize(credential, None, None, "HTTP/sspd")
    assert status == CONTINUE, StatusName(status)
    challenge = acceptor.step(negotiate)
    status, context, authenticate, _ = library.Initialize(credential, context, challenge, "HTTP/sspd", our_bindings)
    record = {"negotiate": Flags(negotiate, 12), "challenge": Flags(challenge, 20),
              "authenticate": Flags(authenticate, 60), "status": status}
    if status != OK:
        return record, "our client: " + StatusName(status)
    try:
        acceptor.step(authenticate)
    except Exception as e:
        return record, "acceptor refused: " + type(e).__name__
    # Both ways: sealed, signed, and a changed byte refused.
    notes = []
    sealed_status, sealed = library.Seal(context, b"to the acceptor")
    notes.append("seal " + ("ok" if sealed_status == 0 and acceptor.unwrap(sealed).message == b"to the acceptor"
                            else StatusName(sealed_status)))
    back = acceptor.wrap(b"to the client", True).message
    unseal_status, plain = library.Unseal(context, back)
    notes.append("unseal " + ("ok" if unseal_status == 0 and plain == b"to the client" else StatusName(unseal_status)))
    signature = acceptor.get_signature(b"signed")
    notes.append("verify " + StatusName(library.Verify(context, b"signed", signature)))
    changed = bytearray(acceptor.wrap(b"changed", True).message)
    changed[-1] ^= 1
    notes.append("changed byte " + StatusName(library.Unseal(context, bytes(changed))[0]))
    return record, ", ".join(notes)


def GssAgainstOurServer(library, server_bindings=None, gss_bindings=None):
    """gss-ntlmssp initiating, our server through the library accepting (no
    HTTP between them): the record and the message round trip."""
    import gssapi
    import gssapi.raw
    mech = gssapi.OID.from_int_seq("1.3.6.1.4.1.311.2.2.10")
    name = gssapi.Name("LAB\\ann", gssapi.NameType.user)
    creds = gssapi.raw.acquire_cred_with_password(name, b"s3cret", usage="initiate", mechs=[mech]).creds
    flags = (gssapi.RequirementFlag.integrity | gssapi.RequirementFlag.confidentiality |
             gssapi.RequirementFlag.replay_detection | gssapi.RequirementFlag.out_of_sequence_detection)
    cb = gssapi.raw.ChannelBindings(application_data=gss_bindings) if gss_bindings else None
    initiator = gssapi.SecurityContext(name=gssapi.Name("host@sspd", gssapi.NameType.hostbased_service),
                                       creds=gssapi.Credentials(creds), usage="initiate", mech=mech, flags=flags,
                                       channel_bindings=cb)
    status, credential = library.Credential(inbound=True)
    assert status == 0, StatusName(status)
    negotiate = initiator.step()
    status, context, challenge, _ = library.Accept(credential, None, negotiate, server_bindings)
    assert status == CONTINUE, StatusName(status)
    authenticate = initiator.step(challenge)
    status, context, _, attributes = library.Accept(credential, context, authenticate, server_bindings)
    record = {"negotiate": Flags(negotiate, 12), "challenge": Flags(challenge, 20),
              "authenticate": Flags(authenticate, 60), "status": status}
    if status != OK:
        return record, "our server: " + StatusName(status)
    notes = []
    unseal_status, plain = library.Unseal(context, initiator.wrap(b"to the server", True).message)
    notes.append("unseal " + ("ok" if unseal_status == 0 and plain == b"to the server" else StatusName(unseal_status)))
    seal_status, sealed = library.Seal(context, b"to the initiator")
    notes.append("seal " + ("ok" if seal_status == 0 and initiator.unwrap(sealed).message == b"to the initiator"
                            else StatusName(seal_status)))
    sign_status, signature = library.Sign(context, b"signed")
    try:
        initiator.verify_signature(b"signed", signature)
        notes.append("sign ok" if sign_status == 0 else "sign " + StatusName(sign_status))
    except Exception as e:
        notes.append("sign refused by the peer: " + type(e).__name__)
    changed = bytearray(initiator.wrap(b"changed", True).message)
    changed[-1] ^= 1
    notes.append("changed byte " + StatusName(library.Unseal(context, bytes(changed))[0]))
    return record, ", ".join(notes)


# ------------------------------------------------------------------ the run

def PeersMissing():
    try:
        import gssapi  # noqa: F401
        import impacket  # noqa: F401
        import ntlm_auth  # noqa: F401
        import requests_ntlm  # noqa: F401
    except ImportError as e:
        return str(e)
    for tool in ("curl", "ntlm_auth"):
        if not shutil.which(tool):
            return tool + " is not installed"
    if not os.path.exists("/etc/gss/mech.d/mech.ntlmssp.conf"):
        return "gss-ntlmssp is not installed"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sspd", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--markdown", action="store_true", help="print the matrix as a Markdown table")
    args = parser.parse_args()
    missing = PeersMissing()
    if missing:
        print("ntlm_matrix: " + missing + (" (CI installs it: scripts/setup.sh)" if os.environ.get("CI") else ""))
        return 1 if os.environ.get("CI") else 77
    ntlm_peer.RunWithLegacyOpenssl()  # ntlm-auth and requests-ntlm take MD4 from hashlib

    folder = tempfile.mkdtemp(prefix="ntlm-matrix-")
    os.chmod(folder, 0o700)
    socket_path = os.path.join(folder, "ssp0.sock")
    log_path = os.path.join(folder, "sspd.log")
    users = os.path.join(folder, "ntlm_users")
    with open(users, "w") as f:
        f.write("LAB:ann:s3cret\n")
    os.environ["NTLM_USER_FILE"] = users
    log = open(log_path, "w+")
    sspd = subprocess.Popen([args.sspd, "--socket", socket_path, "--accounts", os.path.join(folder, "accounts"),
                             "--domain", "LAB", "--computer", "SSPD-TEST", "--hash-iterations", "1000"],
                            stdout=subprocess.DEVNULL, stderr=log)
    failures = 0
    try:
        for _ in range(200):
            if os.path.exists(socket_path):
                break
            time.sleep(0.05)
        os.environ["CE_DEVICE_SSP0"] = socket_path
        library = Library(args.library)
        if not library.SetUser("ann", "s3cret"):
            raise SystemExit("ntlm_matrix: NTLMSetUserInfo failed")
        server = Server(library)

        def LogSince(offset):
            log.flush()
            with open(log_path) as f:
                f.seek(offset)
                lines = [line.strip() for line in f if "NTLM" in line or "logon of" in line]
            return lines[-1] if lines else "-"

        K128, K56, SIGN, SEAL, KEYX = 0x20000000, 0x80000000, 0x10, 0x20, 0x40000000
        # peer, role, variant, run, expected: the HTTP code (server role) or the logon status (client role)
        cases = [
            ("curl --ntlm", "client", "default (no 128, no SIGN/SEAL)", lambda: Curl(server, "LAB\\ann", "s3cret"), 200),
            ("curl --ntlm", "client", "user@domain", lambda: Curl(server, "ann@AUTHDOM", "s3cret"), 200),
            ("curl --ntlm", "client", "wrong password", lambda: Curl(server, "LAB\\ann", "guess"), 401),
            ("requests-ntlm", "client", "default", lambda: RequestsNtlm(server, "LAB\\ann", "s3cret"), 200),
            ("requests-ntlm", "client", "unknown user", lambda: RequestsNtlm(server, "LAB\\bob", "s3cret"), 401),
            ("python3-ntlm-auth", "client", "level 5 (NTLMv2)", lambda: NtlmAuth(server, 5), 200),
            ("python3-ntlm-auth", "client", "level 3 (NTLMv2)", lambda: NtlmAuth(server, 3), 200),
            ("python3-ntlm-auth", "client", "level 1 (weak: NTLMv1)", lambda: NtlmAuth(server, 1), 401),
            ("python3-ntlm-auth", "client", "level 0 (weak: LM)", lambda: NtlmAuth(server, 0), 401),
            ("impacket", "client", "default", lambda: Impacket(server), 200),
            ("impacket", "client", "weak keys: no 128", lambda: Impacket(server, K128), 401),
            ("impacket", "client", "weak keys: no 128, no 56", lambda: Impacket(server, K128 | K56), 401),
            ("impacket", "client", "no SEAL", lambda: Impacket(server, SEAL), 200),
            ("impacket", "client", "no 128, no SIGN/SEAL/KEY_EXCH", lambda: Impacket(server, K128 | SIGN | SEAL | KEYX),
             200),
            ("impacket", "client", "weak response: NTLMv1", lambda: Impacket(server, v2=False), 401),
            ("Samba ntlm_auth", "client", "default", lambda: SambaNtlmAuth(server), 200),
            ("Samba ntlm_auth", "client", "weak keys: 128bit = no",
             lambda: SambaNtlmAuth(server, ["ntlmssp_client:128bit=no"]), 401),
            ("Samba ntlm_auth", "client", "weak response: client ntlmv2 auth = no",
             lambda: SambaNtlmAuth(server, ["client ntlmv2 auth=no"]), 401),
            ("gss-ntlmssp", "client", "default", lambda: Gss(server), 200),
            ("gss-ntlmssp", "client", "bindings the same",
             lambda: Gss(server, TLS_DATA, "/cbt/"), 200),
            ("gss-ntlmssp", "client", "bindings different",
             lambda: Gss(server, OTHER_TLS_DATA, "/cbt/"), 401),
            ("gss-ntlmssp", "client", "no bindings, server has some", lambda: Gss(server, None, "/cbt/"), 200),
        ]
        rows = []
        for peer, role, variant, run, expected in cases:
            offset = os.path.getsize(log_path)
            server.last = {}
            try:
                got = run()
            except Exception as e:
                got = "%s: %s" % (type(e).__name__, str(e).replace("\n", " ")[:80])
            record = dict(server.last)
            rows.append((peer, "server: sspd" if role == "client" else role, variant, str(got), str(expected),
                         StatusName(record.get("status")), record, LogSince(offset), got == expected))
        # gss-ntlmssp initiating against our server, messages across.
        for variant, server_bindings, gss_bindings, expected in [
                ("sealing, signatures, a changed byte", None, None, OK),
                ("bindings the same", TLS_DATA, TLS_DATA, OK),
                ("bindings different", TLS_DATA, OTHER_TLS_DATA, 0x80090346)]:
            offset = os.path.getsize(log_path)
            try:
                record, notes = GssAgainstOurServer(library, server_bindings, gss_bindings)
            except Exception as e:
                record, notes = {}, "%s: %s" % (type(e).__name__, str(e).replace("\n", " ")[:80])
            if expected == OK:
                good = notes == "unseal ok, seal ok, sign ok, changed byte SEC_E_MESSAGE_ALTERED"
            else:
                good = record.get("status") == expected
            rows.append(("gss-ntlmssp", "server: sspd", variant + " (no HTTP)", notes,
                         "as expected" if good else "NOT AS EXPECTED", StatusName(record.get("status")), record,
                         LogSince(offset), good))
        # Our client against gss-ntlmssp's acceptor, through the library.
        for variant, acceptor_bindings, our_bindings, expected in [
                ("sealing, signatures, a changed byte", None, None, OK),
                ("bindings the same", TLS_DATA, TLS_DATA, OK),
                ("bindings different", TLS_DATA, OTHER_TLS_DATA, "refused")]:
            offset = os.path.getsize(log_path)
            try:
                record, notes = OurClientAgainstGss(library, acceptor_bindings, our_bindings)
            except Exception as e:
                record, notes = {}, "%s: %s" % (type(e).__name__, str(e).replace("\n", " ")[:80])
            if expected == OK:
                good = notes == ("seal ok, unseal ok, verify SEC_E_OK, changed byte SEC_E_MESSAGE_ALTERED")
            else:
                good = notes.startswith("acceptor refused")
            rows.append(("gss-ntlmssp", "client: sspd", variant, notes, "as expected" if good else "NOT AS EXPECTED",
                         StatusName(record.get("status")), record, LogSince(offset), good))
    finally:
        sspd.terminate()
        sspd.wait(timeout=10)
        log.close()
        shutil.rmtree(folder, ignore_errors=True)

    def FlagText(record):
        return "/".join("%08x" % record[k] if record.get(k) is not None else "-"
                        for k in ("negotiate", "challenge", "authenticate"))

    if args.markdown:
        print("| peer | sspd's role | variant | result | expected | sspd status | flags N/C/A | sspd log |")
        print("|---|---|---|---|---|---|---|---|")
    for peer, role, variant, got, expected, status, record, line, good in rows:
        fields = (peer, role, variant, got, expected, status, FlagText(record), line)
        if args.markdown:
            print("| " + " | ".join(fields) + " |")
        else:
            print(("ok    " if good else "FAIL  ") + " | ".join(fields))
        failures += 0 if good else 1
    print("%d passed, %d failed" % (len(rows) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
