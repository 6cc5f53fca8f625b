/* A C program (C99) that uses an installed libauthgate as an application
 * would: built with `pkg-config --cflags --libs authgate` only. It makes an
 * account through the account calls, then runs the security course through
 * the wide function table against the service behind "SSP0:"
 * (CE_DEVICE_SSP0): credentials, the exchange until both contexts are
 * complete, sizes, a signature and a sealed message.
 *
 *   authgate_course USER < password-file
 *
 * Exits 0 when every step succeeds, 1 with the failing step otherwise. */
#include <authgate/authgate.h>
#include <stdio.h>
#include <string.h>

/* Room in characters, terminator included, so names and passwords can have up to 127. The input
   line and the wide password share this size, so a line that fgets has read fits when widened. */
#define TEXT_MAX 128

/* Returns 0 so that a caller can report and give up in one statement. The cast through ULONG keeps
   a negative status at eight hex digits where unsigned long has 64 bits. */
static int Fail(const char* step, SECURITY_STATUS status) {
  fprintf(stderr, "authgate_course: %s failed with status 0x%08lX\n", step, (unsigned long)(ULONG)status);
  return 0;
}

/* ASCII to UTF-16, terminated; false when it does not fit. */
static int Widen(const char* text, WCHAR* out, size_t room) {
  size_t n = strlen(text);
  size_t i;
  if (n + 1 > room) return 0;
  /* Runs to n inclusive to copy the terminator. The cast to unsigned char stops sign extension:
     byte 0xE9 becomes 0x00E9 and not 0xFFE9. */
  for (i = 0; i <= n; ++i) out[i] = (WCHAR)(unsigned char)text[i];
  return 1;
}

/* Plays both client and server in one process, passing tokens between them through toServer and
   toClient. Returns 1 when the steps and the cleanup succeed, otherwise 0 after a message on
   stderr. */
static int Course(PSecurityFunctionTableW t, WCHAR* user, WCHAR* password) {
  /* Spelled out by character because an L"" literal has the type wchar_t, which is wider than
     WCHAR on some platforms. */
  static WCHAR package[] = {'N', 'T', 'L', 'M', 0};
  static WCHAR target[] = {'c', 'o', 'u', 'r', 's', 'e', 0};
  const ULONG requirements = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_INTEGRITY;
  CredHandle serverCred, clientCred;
  CtxtHandle client, server;
  SEC_WINNT_AUTH_IDENTITY_W identity;
  BYTE toServer[4096], toClient[4096];
  ULONG toServerLength = 0, toClientLength = 0, attributes = 0, qop = 0;
  /* The have flags say that a context exists, which decides both how the next call is made and
     what is deleted at the end. The done flags say that a side has returned 0. */
  int haveClient = 0, haveServer = 0, clientDone = 0, serverDone = 0, leg, ok = 0;
  SECURITY_STATUS status;
  SecPkgContext_Sizes sizes;
  char data[] = "a message from a C program";
  BYTE trailer[64];
  SecBuffer message[2];
  SecBufferDesc messageDesc;

  status = t->AcquireCredentialsHandleW(NULL, package, SECPKG_CRED_INBOUND, NULL, NULL, NULL, NULL, &serverCred, NULL);
  if (status != 0) return Fail("AcquireCredentialsHandleW (server)", status);
  /* The zero fill gives the two length counters below their starting value and leaves the domain
     empty. The lengths count characters without the terminator. */
  memset(&identity, 0, sizeof identity);
  identity.User = user;
  while (user[identity.UserLength]) identity.UserLength++;
  identity.Password = password;
  while (password[identity.PasswordLength]) identity.PasswordLength++;
  identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
  status =
      t->AcquireCredentialsHandleW(NULL, package, SECPKG_CRED_OUTBOUND, NULL, &identity, NULL, NULL, &clientCred, NULL);
  if (status != 0) {
    /* Frees the one handle acquired so far and returns directly, since the code at done would also
       free clientCred, which was not acquired. */
    t->FreeCredentialsHandle(&serverCred);
    return Fail("AcquireCredentialsHandleW (client)", status);
  }

  /* In the usual NTLM exchange of three messages, leg 1 carries the negotiate and challenge
     messages and leg 2 the authenticate message. The loop then leaves with leg at 3, hence leg - 1
     in the output. The limit of 8 ends an exchange that does not complete. */
  for (leg = 1; leg <= 8 && !(clientDone && serverDone); ++leg) {
    if (!clientDone) {
      SecBuffer in = {0, SECBUFFER_TOKEN, NULL}, out = {sizeof toServer, SECBUFFER_TOKEN, NULL};
      SecBufferDesc input = {SECBUFFER_VERSION, 1, NULL}, output = {SECBUFFER_VERSION, 1, NULL};
      in.cbBuffer = toClientLength;
      in.pvBuffer = toClient;
      out.pvBuffer = toServer;
      input.pBuffers = &in;
      output.pBuffers = &out;
      /* The first call passes no context and no input, and the new context is stored in client.
         Later calls pass that context together with the server's last token. */
      status = t->InitializeSecurityContextW(&clientCred, haveClient ? &client : NULL, target, requirements, 0,
                                             SECURITY_NATIVE_DREP, haveClient ? &input : NULL, 0, &client, &output,
                                             &attributes, NULL);
      if (status != 0 && (ULONG)status != SEC_I_CONTINUE_NEEDED) {
        Fail("InitializeSecurityContextW", status);
        goto done;
      }
      haveClient = 1;
      clientDone = status == 0;
      /* Went in as the size of the buffer and comes back as the length of the token. */
      toServerLength = out.cbBuffer;
    }
    if (!serverDone && toServerLength != 0) {
      SecBuffer in = {0, SECBUFFER_TOKEN, NULL}, out = {sizeof toClient, SECBUFFER_TOKEN, NULL};
      SecBufferDesc input = {SECBUFFER_VERSION, 1, NULL}, output = {SECBUFFER_VERSION, 1, NULL};
      in.cbBuffer = toServerLength;
      in.pvBuffer = toServer;
      out.pvBuffer = toClient;
      input.pBuffers = &in;
      output.pBuffers = &out;
      status = t->AcceptSecurityContext(&serverCred, haveServer ? &server : NULL, &input, requirements,
                                        SECURITY_NATIVE_DREP, &server, &output, &attributes, NULL);
      if (status != 0 && (ULONG)status != SEC_I_CONTINUE_NEEDED) {
        Fail("AcceptSecurityContext", status);
        goto done;
      }
      haveServer = 1;
      serverDone = status == 0;
      /* Marks the token as used, so that the server is not given the same one again in a later
         leg. */
      toServerLength = 0;
      toClientLength = out.cbBuffer;
    }
  }
  if (!clientDone || !serverDone) {
    /* No call has failed at this point, so the status reported is the one that says the exchange
       is still unfinished. */
    Fail("exchange", (SECURITY_STATUS)SEC_I_CONTINUE_NEEDED);
    goto done;
  }
  printf("exchange: complete after %d legs\n", leg - 1);

  status = t->QueryContextAttributesW(&client, SECPKG_ATTR_SIZES, &sizes);
  if (status != 0) {
    Fail("QueryContextAttributesW (sizes)", status);
    goto done;
  }
  printf("sizes: signature %lu, trailer %lu\n", (unsigned long)sizes.cbMaxSignature,
         (unsigned long)sizes.cbSecurityTrailer);

  /* Leaves the terminating zero out of the message: 26 of 27 bytes. It stays in place while the
     text is encrypted, and data can be printed as a string afterwards. */
  message[0].cbBuffer = (ULONG)(sizeof data - 1);
  message[0].BufferType = SECBUFFER_DATA;
  message[0].pvBuffer = data;
  message[1].cbBuffer = sizeof trailer;
  message[1].BufferType = SECBUFFER_TOKEN;
  message[1].pvBuffer = trailer;
  messageDesc.ulVersion = SECBUFFER_VERSION;
  messageDesc.cBuffers = 2;
  messageDesc.pBuffers = message;
  status = t->MakeSignature(&client, 0, &messageDesc, 1);
  if (status != 0) {
    Fail("MakeSignature", status);
    goto done;
  }
  /* Uses the sequence number given to MakeSignature, 1. The sealed message is the second one in
     this direction and uses 2 on both sides. */
  status = t->VerifySignature(&server, &messageDesc, 1, &qop);
  if (status != 0) {
    Fail("VerifySignature", status);
    goto done;
  }
  printf("signature: verified\n");

  /* Restores the full size of the buffer, since MakeSignature may have set it to the length of the
     signature. */
  message[1].cbBuffer = sizeof trailer;
  status = t->Reserved3(&client, 0, &messageDesc, 2); /* EncryptMessage */
  if (status != 0) {
    Fail("EncryptMessage", status);
    goto done;
  }
  /* Works in place on the buffers that were just encrypted, so the comparison below shows whether
     the plain text came back. */
  status = t->Reserved4(&server, &messageDesc, 2, &qop); /* DecryptMessage */
  if (status != 0) {
    Fail("DecryptMessage", status);
    goto done;
  }
  if (memcmp(data, "a message from a C program", sizeof data - 1) != 0) {
    Fail("DecryptMessage (content)", (SECURITY_STATUS)SEC_E_MESSAGE_ALTERED);
    goto done;
  }
  printf("sealed message: \"%s\"\n", data);
  ok = 1;

/* Reached on success and on failures after both credentials exist. Contexts are deleted before the
   credentials they were made from, and a failed release turns a successful run into a failed one. */
done:
  if (haveClient && t->DeleteSecurityContext(&client) != 0) ok = Fail("DeleteSecurityContext (client)", 0);
  if (haveServer && t->DeleteSecurityContext(&server) != 0) ok = Fail("DeleteSecurityContext (server)", 0);
  if (t->FreeCredentialsHandle(&clientCred) != 0) ok = Fail("FreeCredentialsHandle (client)", 0);
  if (t->FreeCredentialsHandle(&serverCred) != 0) ok = Fail("FreeCredentialsHandle (server)", 0);
  return ok;
}

int main(int argc, char** argv) {
  char line[TEXT_MAX];
  WCHAR user[TEXT_MAX], password[TEXT_MAX];
  PSecurityFunctionTableW table;
  int ok;
  if (argc != 2 || !Widen(argv[1], user, TEXT_MAX)) {
    fprintf(stderr, "usage: authgate_course USER < password-file\n");
    return 2;
  }
  if (!fgets(line, sizeof line, stdin)) line[0] = '\0';
  /* Cuts at the first CR or LF, so both kinds of line ending work. Without either, strcspn gives
     the length of the text and the zero is written over the existing one. */
  line[strcspn(line, "\r\n")] = '\0';
  if (!Widen(line, password, TEXT_MAX)) return 2;
  memset(line, 0, sizeof line);

  /* The account first, through the account calls. */
  if (!NTLMSetUserInfo(user, password)) {
    fprintf(stderr, "authgate_course: NTLMSetUserInfo failed (last error %lu)\n", (unsigned long)GetLastError());
    return 1;
  }
  printf("NTLMSetUserInfo: ok\n");

  /* Makes the last error printed below come from InitSecurityInterfaceW and not from an earlier
     call. */
  SetLastError(0);
  table = InitSecurityInterfaceW();
  if (!table) {
    fprintf(stderr, "authgate_course: InitSecurityInterfaceW failed (last error 0x%08lX)\n",
            (unsigned long)GetLastError());
    return 1;
  }
  printf("InitSecurityInterfaceW: version %lu, last error %lu\n", (unsigned long)table->dwVersion,
         (unsigned long)GetLastError());
  /* The client credentials are built from the same user and password that NTLMSetUserInfo has just
     stored, so the account call has to come first. */
  ok = Course(table, user, password);
  memset(password, 0, sizeof password);
  if (!ok) return 1;
  printf("authgate_course: all steps succeeded\n");
  return 0;
}
