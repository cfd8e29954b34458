// fake-cloud-service: the tests' cloud print service as a program of its own, so that a cloud job
// can be tried by hand without a real service. It serves plain http on 127.0.0.1 (the agent takes
// plain http only on loopback), accepts one bearer token, and writes every upload it receives to
// a directory, with a line on standard output. It runs until SIGINT or SIGTERM.
//
//   fake-cloud-service --token TOKEN [--keep DIR] [--no-zip]

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/fake_cloud_service.h"
#include "support/temp_dir.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: fake-cloud-service --token TOKEN [--keep DIR] [--no-zip]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kvspl::test::FakeCloudService::Options options;
  std::filesystem::path keep = ".";
  bool offer_zip = true;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--token" && i + 1 < argc) {
      options.accepted_token = argv[++i];
    } else if (argument == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (argument == "--no-zip") {
      offer_zip = false;
    } else {
      return Usage();
    }
  }

  // The signals are taken by sigwait below, never by a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kvspl::test::FakeCloudService service(options);
  service.OfferZip(offer_zip);
  std::printf("%s\n", service.base_url().c_str());
  std::fflush(stdout);

  size_t reported = 0;
  for (;;) {
    const timespec poll{0, 200'000'000};
    const int signal = sigtimedwait(&stop, nullptr, &poll);
    const auto uploads = service.Uploads();
    for (; reported < uploads.size(); ++reported) {
      const auto& upload = uploads[reported];
      const bool zip = upload.content_type == "application/zip";
      const auto path = keep / (upload.job_id + (zip ? ".zip" : ".prn"));
      // The service keeps the bytes of uploads up to its limit only.
      const bool kept = upload.bytes.size() == upload.size;
      if (kept) kvspl::test::WriteFile(path, upload.bytes);
      std::printf("%s: %llu bytes of %s -> %s\n", upload.job_id.c_str(),
                  static_cast<unsigned long long>(upload.size), upload.content_type.c_str(),
                  kept ? path.c_str() : "(too large to keep)");
      std::fflush(stdout);
    }
    if (signal == SIGINT || signal == SIGTERM) return 0;
  }
}
