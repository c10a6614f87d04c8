/*
 * Describes one set of endpoints twice: as JSON text to load, and as UTF-16 constants for naming
 * an endpoint in a call. The ids are written out in both forms, so a change to one has to be made
 * in the other as well.
 */
#pragma once
// A machine's audio endpoints for the Core Audio tests: a headset with its microphone, a
// second microphone that is disabled and speakers that are unplugged.

namespace winsys_test {

// The third number in the first braces agrees with the flow in the JSON: 0 for render, 1 for
// capture.
constexpr char16_t headset_id[] = u"{0.0.0.00000000}.{8a1f7c52-3d0e-4b6a-9c21-5e7f0a9b1d34}";
constexpr char16_t microphone_id[] = u"{0.0.1.00000000}.{2b6e9d10-71c4-4f38-a5e2-0c9d8b7a6f51}";
constexpr char16_t disabled_microphone_id[] =
    u"{0.0.1.00000000}.{c3d4e5f6-0718-4293-a4b5-c6d7e8f90a1b}";
constexpr char16_t speakers_id[] = u"{0.0.0.00000000}.{5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b}";

// The entries leave out different members: the microphone has no state, the disabled one no
// properties, and the speakers an empty properties object. The raw string passes doubled
// backslashes on to the JSON parser, which turns each pair into one.
constexpr char test_devices[] = R"({
  "devices": [
    {
      "id": "{0.0.0.00000000}.{8a1f7c52-3d0e-4b6a-9c21-5e7f0a9b1d34}",
      "flow": "render",
      "state": "active",
      "properties": {
        "{a45c254e-df1c-4efd-8020-67d146a850e0},14": {"lpwstr": "Kopfhörer"},
        "{83DA6326-97A6-4088-9453-A1923F573B29},3": {"lpwstr": "{1}.USB\\VID_1234&PID_5678\\QZAUDIO_1"},
        "{4c4338da-9899-4709-a311-ab9cac0ea7b6},100": {"ui4": 0}
      }
    },
    {
      "id": "{0.0.1.00000000}.{2b6e9d10-71c4-4f38-a5e2-0c9d8b7a6f51}",
      "flow": "capture",
      "properties": {
        "{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},100": {"i4": 1},
        "{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},101": {"r4": 0.25}
      }
    },
    {
      "id": "{0.0.1.00000000}.{c3d4e5f6-0718-4293-a4b5-c6d7e8f90a1b}",
      "flow": "capture",
      "state": "disabled"
    },
    {
      "id": "{0.0.0.00000000}.{5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b}",
      "flow": "render",
      "state": "unplugged",
      "properties": {}
    }
  ]
}
)";

}  // namespace winsys_test
