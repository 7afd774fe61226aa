// A form upload test against a storage stand-in of its own on 127.0.0.1, which answers the region
// query and is the default upload host: the fixture that the form upload's and the file part's
// tests share, with the token it mints, the upload call and the upload requests the stand-in got.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "standins/storage/storage_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/upload_client.h"
#include "upload/form_upload.h"

class StandinUploadTest : public UploadClientTest {
 protected:
  static constexpr const char* kSecret = "standin-secret";
  static constexpr const char* kBucket = "photos";
  static constexpr const char* kQueryPath = "/v4/query";

  // Starts the stand-in, makes the client, points the endpoints at the stand-in and mints a token
  // for access key "AK" and the bucket.
  void SetUp() override;

  // Another stand-in on the same storage root, started; null when it can't start.
  std::unique_ptr<standin::StorageServer> StartServer();
  // The upload requests a server received (region queries left out).
  static std::vector<standin::Request> Uploads(const standin::StorageServer& at);
  // Sends the file at path under key with the fixture's token.
  Tarvo_Status Send(const char* key, const std::string& path, Tarvo_UploadOptions* options,
                    Tarvo_UploadReply* reply = nullptr);

  TempDir root;   // the stand-in's storage
  TempDir files;  // the files we upload
  std::unique_ptr<standin::StorageServer> server;
  std::string serverUrl;
  std::string token;
};

// The abort hook of a stream upload that goes on to the end.
std::int32_t NeverAbort(void*, const void*, std::int32_t);
