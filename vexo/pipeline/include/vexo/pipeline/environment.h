#pragma once
// The update channel's constants. The deployment's values (the update host, the two public keys
// of depot signatures, the storage bucket's and the CDN's hosts) are settings ("pipelineHost",
// "depotPublicKey1", "depotPublicKey2", "bucketHost", "cdnHost") read from the settings store
// when one exists; only the update host has a built-in value. Each call returns a fresh value.
// Any thread.

#include <array>
#include <cstdint>
#include <string>

namespace vexo::pipeline::environment {

std::string pipeline_product_id();       // "kelda7"
std::string default_channel_name();      // "public"
std::string default_channel_password();  // empty
// The https base URL of the update host's storage bucket.
std::string default_pipeline_host();
// PEM (SubjectPublicKeyInfo) of the RSA-4096 keys of depot signatures: key 1 for depots of the
// CURRENT build, key 2 for the NEXT build. Empty when not configured.
std::string depot_public_key_1();
std::string depot_public_key_2();
// A download URL holding the bucket's host is fetched through the CDN's host first (see
// downloader::transfer_settings). Empty when not configured: no rewrite.
std::string bucket_host();
std::string cdn_host();
// The product's GUID, as 16 bytes in the order of its text; all zero when the text is no GUID.
std::array<std::uint8_t, 16> product_uninstall_guid();

}  // namespace vexo::pipeline::environment
