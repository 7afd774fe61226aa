#include "tests/support/upload_client.h"

#include <curl/curl.h>

void UploadClientTest::SetUpTestSuite() {
  curl_global_init(CURL_GLOBAL_ALL);
}

void UploadClientTest::TearDownTestSuite() {
  curl_global_cleanup();
}

void UploadClientTest::SetUp() {
  savedEndpoints_ = Tarvo_Endpoints;
  MakeClient();
}

void UploadClientTest::MakeClient() {
  ASSERT_TRUE(Tarvo_HttpClient_Create(&client));
  client.regionLookup = 1;
  client.regionHttps = 1;
  client.totalTimeoutMs = clientSettings.totalTimeoutMs;
  client.retryLimit = clientSettings.retryLimit;
  if (clientSettings.proxyLookup != nullptr) {
    ASSERT_TRUE(Tarvo_HttpClient_UseProxyLookup(&client, clientSettings.proxyLookup,
                                                clientSettings.proxyLookupContext));
  }
}

void UploadClientTest::TearDown() {
  Tarvo_HttpClient_Dispose(&client);
  Tarvo_Endpoints = savedEndpoints_;
}

void UploadClientTest::NewClient() {
  Tarvo_HttpClient_Dispose(&client);
  MakeClient();
}

void UploadClientTest::UseRegionHost(const std::string& url) {
  serviceUrl_ = url;
  ucHosts_[0] = serviceUrl_.c_str();
  Tarvo_Endpoints.ucHosts = ucHosts_;
  Tarvo_Endpoints.ucHostCount = 1;
}

void UploadClientTest::UseServiceAt(const std::string& url) {
  UseRegionHost(url);
  Tarvo_Endpoints.upHost = serviceUrl_.c_str();
  Tarvo_Endpoints.caFile = nullptr;
}
