#include "tests/support/standin_upload.h"

#include <utility>

void StandinUploadTest::SetUp() {
  UploadClientTest::SetUp();
  // A fatal failure in the base SetUp only returns from that function, so it is checked here
  // before going on.
  if (HasFatalFailure()) return;
  server = StartServer();
  ASSERT_TRUE(server);
  serverUrl = server->Url();
  UseServiceAt(serverUrl);
  token = standin::MintToken("AK", kSecret, kBucket);
}

std::unique_ptr<standin::StorageServer> StandinUploadTest::StartServer() {
  standin::Options options;
  options.rootDir = root.path;
  auto started = std::make_unique<standin::StorageServer>(options);
  if (!started->Start()) return nullptr;
  return started;
}

std::vector<standin::Request> StandinUploadTest::Uploads(const standin::StorageServer& at) {
  std::vector<standin::Request> uploads;
  for (standin::Request& request : at.Requests()) {
    if (request.path != kQueryPath) uploads.push_back(std::move(request));
  }
  return uploads;
}

Tarvo_Status StandinUploadTest::Send(const char* key, const std::string& path, Tarvo_UploadOptions* options,
                                     Tarvo_UploadReply* reply) {
  return Tarvo_FormUpload_SendFile(&client, reply, token.c_str(), key, path.c_str(), options);
}

std::int32_t NeverAbort(void*, const void*, std::int32_t) {
  return 0;
}
