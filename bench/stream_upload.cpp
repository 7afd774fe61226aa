// tarvo-bench-upload: one upload through Tarvo_FormUpload_SendFile with the run settings of the
// launcher, for the throughput and memory benchmarks.
//
//   tarvo-bench-upload --uc-host URL [--ca-file PEM] [--mode stream|file] [--progress] TOKEN KEY PATH
//
// stream (the default) installs an abort hook that never stops the upload, so the file is opened
// once for the upload and the hook sees every block of the file part's reader (Tarvo_FilePart_Read);
// file opens it by path in every attempt, as the launcher does. --progress installs a progress hook that only counts its
// calls, as the launcher's reporter does between two records. --ca-file trusts only the CAs in
// PEM for an https host, as the test variant of the launcher does. The configuration host is given on the
// command line because this program, unlike tarvo-upload, exists only to be pointed at a local stand-in.
// Prints the result code and message; exits 0 on code 200, else 1.
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/format.h"
#include "base/service_endpoints.h"
#include "base/status.h"
#include "http/http_client.h"
#include "upload/form_upload.h"

namespace {

std::uint64_t progressCalls = 0;
void CountProgress(std::uint32_t, std::uint32_t) {
  ++progressCalls;
}

std::int32_t NeverAbort(void* data, const void*, std::int32_t count) {
  *static_cast<std::uint64_t*>(data) += static_cast<std::uint64_t>(count);
  return 0;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: tarvo-bench-upload --uc-host URL [--ca-file PEM] [--mode stream|file] [--progress] TOKEN "
      "KEY PATH\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* ucHost = nullptr;
  const char* caFile = nullptr;
  bool stream = true;
  bool progress = false;
  int arg = 1;
  for (; arg < argc && std::strncmp(argv[arg], "--", 2) == 0; ++arg) {
    if (std::strcmp(argv[arg], "--uc-host") == 0 && arg + 1 < argc) {
      ucHost = argv[++arg];
    } else if (std::strcmp(argv[arg], "--ca-file") == 0 && arg + 1 < argc) {
      caFile = argv[++arg];
    } else if (std::strcmp(argv[arg], "--progress") == 0) {
      progress = true;
    } else if (std::strcmp(argv[arg], "--mode") == 0 && arg + 1 < argc) {
      const std::string mode = argv[++arg];
      if (mode != "stream" && mode != "file") return Usage();
      stream = mode == "stream";
    } else {
      return Usage();
    }
  }
  if (ucHost == nullptr || argc - arg != 3) return Usage();
  const char* token = argv[arg];
  const char* key = argv[arg + 1];
  const char* path = argv[arg + 2];

  static const char* ucHosts[1];
  ucHosts[0] = ucHost;
  Tarvo_Endpoints.ucHosts = ucHosts;
  Tarvo_Endpoints.ucHostCount = 1;
  Tarvo_Endpoints.upHost = ucHost;
  Tarvo_Endpoints.caFile = caFile;

  Tarvo_Format_InstallDirectives();
  curl_global_init(CURL_GLOBAL_ALL);
  Tarvo_HttpClient client;
  if (!Tarvo_HttpClient_Create(&client)) {
    std::fprintf(stderr, "cannot create the HTTP client\n");
    curl_global_cleanup();
    return 1;
  }
  // The launcher's run settings.
  client.regionLookup = 1;
  client.regionHttps = 1;
  client.totalTimeoutMs = 100000;
  client.retryLimit = 3;

  std::uint64_t streamed = 0;
  Tarvo_UploadOptions options{};
  if (stream) {
    options.abortHookData = &streamed;
    options.abortHook = NeverAbort;
  }
  if (progress) options.progressHook = CountProgress;
  Tarvo_UploadReply reply{};
  const Tarvo_Status status = Tarvo_FormUpload_SendFile(&client, &reply, token, key, path, &options);
  std::printf("code=%d message=%s streamed=%llu progress-calls=%llu hash=%s\n", status.code,
              status.message ? status.message : "(null)", static_cast<unsigned long long>(streamed),
              static_cast<unsigned long long>(progressCalls), reply.hash ? reply.hash : "(null)");
  Tarvo_HttpClient_Dispose(&client);
  curl_global_cleanup();
  return status.code == Tarvo_Code_Ok ? 0 : 1;
}
