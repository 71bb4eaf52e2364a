#include "integrations/google/discovery.hpp"

#include <bitset>
#include <utility>

#include <fmt/format.h>

#include "core/json_events.hpp"

namespace tavrin::integrations::google {
namespace {

using Kind = JsonEvent::Kind;

// The nesting a read structure may reach: 127 levels read, the 128th refused. Skipped values do not count.
constexpr int kDiscoveryDepth = 128;

class DiscoveryReader {
 public:
  explicit DiscoveryReader(const JsonEvents& events) : cursor_(events) {}

  Result<RestDescription> document() {
    RestDescription out;
    Fields fields({"name", "version", "title", "description", "rootUrl", "servicePath", "baseUrl", "schemas",
                   "resources", "parameters"});
    TAVRIN_RETURN_IF_ERROR(object("struct RestDescription", fields, [&](std::size_t field) -> Status {
      switch (field) {
        case 0: return text(out.name);
        case 1: return text(out.version);
        case 2: return optional_text(out.title);
        case 3: return optional_text(out.description);
        case 4: return text(out.root_url);
        case 5: return text(out.service_path);
        case 6: return optional_text(out.base_url);
        case 7: return map(out.schemas, [&](JsonSchema& schema) { return read_schema(schema); });
        case 8: return map(out.resources, [&](RestResource& resource) { return read_resource(resource); });
        default: return map(out.parameters, [&](MethodParameter& parameter) { return read_parameter(parameter); });
      }
    }));
    TAVRIN_RETURN_IF_ERROR(fields.require({0, 1}, cursor_));
    return out;
  }

 private:
  // The known keys of one record, and which of them the object has given so far.
  class Fields {
   public:
    explicit Fields(std::initializer_list<std::string_view> names) : names_(names) {}
    std::optional<std::size_t> find(std::string_view key) const {
      for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == key) return i;
      return std::nullopt;
    }
    bool seen(std::size_t field) {
      const bool before = seen_[field];
      seen_[field] = true;
      return before;
    }
    Status require(std::initializer_list<std::size_t> required, const JsonEventCursor& cursor) const {
      for (std::size_t field : required)
        if (!seen_[field]) return fail(cursor.error(fmt::format("missing field `{}`", names_[field])));
      return {};
    }
    std::string_view name(std::size_t field) const { return names_[field]; }

   private:
    std::vector<std::string_view> names_;
    std::bitset<16> seen_;
  };

  Error type_error(const JsonEvent& found, std::string_view expected) const {
    return cursor_.error(fmt::format("invalid type: {}, expected {}", describe_json_event(found), expected));
  }

  Status enter() {
    if (--depth_ <= 0) return fail(cursor_.error("recursion limit exceeded"));
    return {};
  }

  // One record: every known key once, read by `on_field`; any other key skipped with its value.
  template <class OnField>
  Status object(std::string_view record, Fields& fields, OnField on_field) {
    const JsonEvent& open = cursor_.next();
    if (open.kind != Kind::object_start) return fail(type_error(open, record));
    TAVRIN_RETURN_IF_ERROR(enter());
    while (cursor_.peek().kind != Kind::object_end) {
      const JsonEvent& key = cursor_.next();
      std::optional<std::size_t> field = fields.find(key.text);
      if (!field) {
        cursor_.skip_value();
        continue;
      }
      if (fields.seen(*field)) return fail(cursor_.error(fmt::format("duplicate field `{}`", fields.name(*field))));
      TAVRIN_RETURN_IF_ERROR(on_field(*field));
    }
    (void)cursor_.next();
    ++depth_;
    return {};
  }

  Status text(std::string& out) {
    const JsonEvent& value = cursor_.next();
    if (value.kind != Kind::string) return fail(type_error(value, "a string"));
    out = value.text;
    return {};
  }

  // Null reads as absent.
  Status optional_text(std::optional<std::string>& out) {
    if (cursor_.peek().kind == Kind::null) {
      (void)cursor_.next();
      out.reset();
      return {};
    }
    std::string value;
    TAVRIN_RETURN_IF_ERROR(text(value));
    out = std::move(value);
    return {};
  }

  Status flag(bool& out) {
    const JsonEvent& value = cursor_.next();
    if (value.kind != Kind::boolean) return fail(type_error(value, "a boolean"));
    out = value.flag;
    return {};
  }

  Status optional_flag(std::optional<bool>& out) {
    if (cursor_.peek().kind == Kind::null) {
      (void)cursor_.next();
      out.reset();
      return {};
    }
    bool value = false;
    TAVRIN_RETURN_IF_ERROR(flag(value));
    out = value;
    return {};
  }

  Status text_list(std::vector<std::string>& out) {
    const JsonEvent& open = cursor_.next();
    if (open.kind != Kind::array_start) return fail(type_error(open, "a sequence"));
    TAVRIN_RETURN_IF_ERROR(enter());
    out.clear();
    while (cursor_.peek().kind != Kind::array_end) {
      std::string element;
      TAVRIN_RETURN_IF_ERROR(text(element));
      out.push_back(std::move(element));
    }
    (void)cursor_.next();
    ++depth_;
    return {};
  }

  // A map of records: a repeated entry name replaces the earlier entry.
  template <class T, class ReadEntry>
  Status map(std::map<std::string, T>& out, ReadEntry read_entry) {
    const JsonEvent& open = cursor_.next();
    if (open.kind != Kind::object_start) return fail(type_error(open, "a map"));
    TAVRIN_RETURN_IF_ERROR(enter());
    out.clear();
    while (cursor_.peek().kind != Kind::object_end) {
      std::string name = cursor_.next().text;
      T entry;
      TAVRIN_RETURN_IF_ERROR(read_entry(entry));
      out.insert_or_assign(std::move(name), std::move(entry));
    }
    (void)cursor_.next();
    ++depth_;
    return {};
  }

  // An optional nested record: null or missing gives none.
  template <class T, class ReadRecord>
  Status boxed(std::shared_ptr<const T>& out, ReadRecord read_record) {
    if (cursor_.peek().kind == Kind::null) {
      (void)cursor_.next();
      out.reset();
      return {};
    }
    auto record = std::make_shared<T>();
    TAVRIN_RETURN_IF_ERROR(read_record(*record));
    out = std::move(record);
    return {};
  }

  Status read_items(JsonSchemaItems& out) {
    Fields fields({"type", "$ref", "properties", "required", "items"});
    return object("struct JsonSchemaItems", fields, [&](std::size_t field) -> Status {
      switch (field) {
        case 0: return optional_text(out.type);
        case 1: return optional_text(out.ref);
        case 2: return map(out.properties, [&](JsonSchemaProperty& p) { return read_property(p); });
        case 3: return text_list(out.required);
        default: return boxed(out.items, [&](JsonSchemaItems& items) { return read_items(items); });
      }
    });
  }

  Status read_property(JsonSchemaProperty& out) {
    Fields fields({"type", "description", "enum", "format", "items", "$ref"});
    return object("struct JsonSchemaProperty", fields, [&](std::size_t field) -> Status {
      switch (field) {
        case 0: return optional_text(out.type);
        case 1: return optional_text(out.description);
        case 2: return text_list(out.enum_values);
        case 3: return optional_text(out.format);
        case 4: return boxed(out.items, [&](JsonSchemaItems& items) { return read_items(items); });
        default: return optional_text(out.ref);
      }
    });
  }

  Status read_schema(JsonSchema& out) {
    Fields fields({"type", "properties", "required", "items", "description", "additionalProperties"});
    return object("struct JsonSchema", fields, [&](std::size_t field) -> Status {
      switch (field) {
        case 0: return optional_text(out.type);
        case 1: return map(out.properties, [&](JsonSchemaProperty& p) { return read_property(p); });
        case 2: return text_list(out.required);
        case 3: return boxed(out.items, [&](JsonSchemaItems& items) { return read_items(items); });
        case 4: return optional_text(out.description);
        default: return boxed(out.additional_properties, [&](JsonSchemaItems& items) { return read_items(items); });
      }
    });
  }

  Status read_parameter(MethodParameter& out) {
    Fields fields({"description", "type", "required", "repeated", "location", "enum", "format"});
    return object("struct MethodParameter", fields, [&](std::size_t field) -> Status {
      switch (field) {
        case 0: return optional_text(out.description);
        case 1: return optional_text(out.type);
        case 2: return flag(out.required);
        case 3: return flag(out.repeated);
        case 4: return optional_text(out.location);
        case 5: return text_list(out.enum_values);
        default: return optional_text(out.format);
      }
    });
  }

  // `request` and `response` keep only their `$ref`; null or missing is no body at all.
  Status schema_ref(std::optional<std::string>& out) {
    if (cursor_.peek().kind == Kind::null) {
      (void)cursor_.next();
      out.reset();
      return {};
    }
    Fields fields({"$ref"});
    return object("struct SchemaRef", fields, [&](std::size_t) { return optional_text(out); });
  }

  Status read_upload_protocol(RestMethod::SimpleUpload& out) {
    Fields fields({"path", "multipart"});
    TAVRIN_RETURN_IF_ERROR(object("struct MediaUploadProtocol", fields, [&](std::size_t field) -> Status {
      return field == 0 ? text(out.path) : optional_flag(out.multipart);
    }));
    return fields.require({0}, cursor_);
  }

  Status read_media_upload(RestMethod& out) {
    if (cursor_.peek().kind == Kind::null) {
      (void)cursor_.next();
      return {};
    }
    Fields upload({"protocols"});
    return object("struct MediaUpload", upload, [&](std::size_t) -> Status {
      if (cursor_.peek().kind == Kind::null) {
        (void)cursor_.next();
        return {};
      }
      Fields protocols({"simple"});
      return object("struct MediaUploadProtocols", protocols, [&](std::size_t) -> Status {
        if (cursor_.peek().kind == Kind::null) {
          (void)cursor_.next();
          out.simple_upload.reset();
          return {};
        }
        RestMethod::SimpleUpload simple;
        TAVRIN_RETURN_IF_ERROR(read_upload_protocol(simple));
        out.simple_upload = std::move(simple);
        return {};
      });
    });
  }

  Status read_method(RestMethod& out) {
    Fields fields({"id", "description", "httpMethod", "path", "parameters", "parameterOrder", "request", "response",
                   "scopes", "flatPath", "supportsMediaDownload", "supportsMediaUpload", "mediaUpload"});
    return object("struct RestMethod", fields, [&](std::size_t field) -> Status {
      switch (field) {
        case 0: return optional_text(out.id);
        case 1: return optional_text(out.description);
        case 2: return text(out.http_method);
        case 3: return text(out.path);
        case 4: return map(out.parameters, [&](MethodParameter& p) { return read_parameter(p); });
        case 5: return text_list(out.parameter_order);
        case 6: return schema_ref(out.request_ref);
        case 7: return schema_ref(out.response_ref);
        case 8: return text_list(out.scopes);
        case 9: return optional_text(out.flat_path);
        case 10: return flag(out.supports_media_download);
        case 11: return flag(out.supports_media_upload);
        default: return read_media_upload(out);
      }
    });
  }

  Status read_resource(RestResource& out) {
    Fields fields({"methods", "resources"});
    return object("struct RestResource", fields, [&](std::size_t field) -> Status {
      if (field == 0) return map(out.methods, [&](RestMethod& method) { return read_method(method); });
      return map(out.resources, [&](RestResource& resource) { return read_resource(resource); });
    });
  }

  JsonEventCursor cursor_;
  int depth_ = kDiscoveryDepth;
};

}  // namespace

Result<RestDescription> parse_rest_description(std::string_view text) {
  // The JSON lexer passes over a leading byte order mark; only the four whitespace characters may stand
  // before the document.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail(std::string("syntax error while parsing value - a byte order mark is no JSON whitespace"
                            " at line 1 column 1"));
  TAVRIN_ASSIGN_OR_RETURN(JsonEvents events, read_json_events(text));
  return DiscoveryReader(events).document();
}

}  // namespace tavrin::integrations::google
