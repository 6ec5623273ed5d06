/*
 * Reads a property list file with libplist and turns its tree into JSON in which every node
 * becomes a one-key object naming its type, so the string "a" becomes {"string":"a"} and an array
 * holding it becomes {"array":[{"string":"a"}]}. The result is JSON null when the file cannot be
 * opened or libplist yields no root.
 */
#include "platform/testing/StoredPropertyList.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace platform::testing {

namespace {

// Takes over a malloc'd C string from libplist and frees it; a null pointer becomes an empty
// string.
std::string takeText(char* text) {
  std::string value = text ? text : "";
  std::free(text);
  return value;
}

nlohmann::json typed(plist_t node) {
  using nlohmann::json;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      json members = json::object();
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iterator, &key, &value);
        // The iterator signals the end with a null value; the key from that last call is still
        // freed.
        if (!value) {
          std::free(key);
          break;
        }
        members[takeText(key)] = typed(value);
      }
      std::free(iterator);
      return {{"dict", members}};
    }
    case PLIST_ARRAY: {
      json items = json::array();
      for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        items.push_back(typed(plist_array_get_item(node, i)));
      }
      return {{"array", items}};
    }
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      return {{"string", takeText(text)}};
    }
    case PLIST_UINT: {
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // The unsigned value is cast to signed, so values above the int64 range come out negative;
      // for example 2^64-1 becomes -1.
      return {{"integer", static_cast<std::int64_t>(value)}};
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return {{"real", value}};
    }
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return {{"bool", value != 0}};
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      json values = json::array();
      // Each byte becomes a number from 0 to 255 in a JSON array.
      for (std::uint64_t i = 0; i < length; ++i)
        values.push_back(static_cast<unsigned char>(bytes[i]));
      std::free(bytes);
      return {{"data", values}};
    }
    case PLIST_DATE: {
      std::int32_t seconds = 0, microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      // Seconds and microseconds combine into one real, so 10 and 500000 give 10.5.
      return {{"date", seconds + microseconds / 1e6}};
    }
    case PLIST_UID: {
      std::uint64_t value = 0;
      plist_get_uid_val(node, &value);
      return {{"uid", value}};
    }
    default:
      // Any other node type yields {"unknown":null}.
      return {{"unknown", nullptr}};
  }
}

}  // namespace

nlohmann::json readStoredPropertyList(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened gives JSON null, not an empty object.
  if (!in) return nullptr;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (!root) return nullptr;
  // The tree is freed with plist_free when the function returns, after typed has copied everything
  // out.
  const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  return typed(root);
}

}  // namespace platform::testing
