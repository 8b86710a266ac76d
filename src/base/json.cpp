#include "base/json.h"

#include <simdjson.h>

namespace ovrel {

std::string json_compact(const Json& value)
{
    // nlohmann's objects are std::map: members are written in byte order of their names.
    // Invalid UTF-8 in strings is replaced rather than thrown on.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_type_name(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "a boolean";
    case Json::value_t::string:
        return "a string";
    case Json::value_t::array:
        return "an array";
    case Json::value_t::object:
        return "an object";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
        return "an integer";
    case Json::value_t::number_float:
        return "a floating-point number";
    default:
        return "an unknown value";
    }
}

namespace {

    Json from_simdjson(simdjson::dom::element element)
    {
        using simdjson::dom::element_type;
        switch (element.type()) {
        case element_type::ARRAY: {
            Json array = Json::array();
            simdjson::dom::array items;
            if (element.get_array().get(items))
                return array;
            for (auto item : items)
                array.push_back(from_simdjson(item));
            return array;
        }
        case element_type::OBJECT: {
            Json object = Json::object();
            // A repeated member keeps its first value, as nlohmann's own parser would not;
            // callers that care about duplicates check the text themselves.
            simdjson::dom::object fields;
            if (element.get_object().get(fields))
                return object;
            for (auto field : fields) {
                std::string key(field.key);
                if (!object.contains(key))
                    object[key] = from_simdjson(field.value);
            }
            return object;
        }
        case element_type::INT64: {
            // Non-negative integers are unsigned, as nlohmann's own parser stores them.
            int64_t value = element.get_int64().value_unsafe();
            return value >= 0 ? Json(uint64_t(value)) : Json(value);
        }
        case element_type::UINT64:
            return Json(element.get_uint64().value_unsafe());
        case element_type::DOUBLE:
            return Json(element.get_double().value_unsafe());
        case element_type::STRING:
            return Json(std::string(element.get_string().value_unsafe()));
        case element_type::BOOL:
            return Json(element.get_bool().value_unsafe());
        case element_type::NULL_VALUE:
        default:
            return Json(nullptr);
        }
    }

    // nlohmann's own reader building the value, with the first parser's depth limit:
    // a value inside N arrays or objects is at depth N + 1, and past `limit` the read
    // stops. The reader keeps its own stack, so a deep text never recurses here.
    class DepthLimitedReader : public nlohmann::detail::json_sax_dom_parser<Json> {
    public:
        using Base = nlohmann::detail::json_sax_dom_parser<Json>;

        DepthLimitedReader(Json& root, size_t limit)
            : Base(root, false)
            , m_limit(limit)
        {
        }

        bool too_deep() const { return m_too_deep; }

        bool null() { return scalar() && Base::null(); }
        bool boolean(bool value) { return scalar() && Base::boolean(value); }
        bool number_integer(Json::number_integer_t value) { return scalar() && Base::number_integer(value); }
        bool number_unsigned(Json::number_unsigned_t value) { return scalar() && Base::number_unsigned(value); }
        bool number_float(Json::number_float_t value, const Json::string_t& text)
        {
            return scalar() && Base::number_float(value, text);
        }
        bool string(Json::string_t& value) { return scalar() && Base::string(value); }
        bool binary(Json::binary_t& value) { return scalar() && Base::binary(value); }
        bool start_object(size_t size) { return enter() && Base::start_object(size); }
        bool end_object()
        {
            --m_depth;
            return Base::end_object();
        }
        bool start_array(size_t size) { return enter() && Base::start_array(size); }
        bool end_array()
        {
            --m_depth;
            return Base::end_array();
        }

    private:
        bool scalar() { return m_depth + 1 <= m_limit || refuse(); }
        bool enter() { return ++m_depth <= m_limit || refuse(); }
        bool refuse()
        {
            m_too_deep = true;
            return false;
        }

        size_t m_limit;
        size_t m_depth = 0;
        bool m_too_deep = false;
    };

} // namespace

static_assert(json_padding >= simdjson::SIMDJSON_PADDING);

namespace {

    // `text` has json_padding readable bytes after it.
    Result<Json> parse_in_place(std::string_view text)
    {
        // simdjson parses large texts an order of magnitude faster than nlohmann; nlohmann
        // remains the fallback for what simdjson refuses but JSON allows (numbers beyond
        // 64 bits become floating point there).
        thread_local simdjson::dom::parser parser;
        auto parsed = parser.parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
        if (!parsed.error())
            return from_simdjson(parsed.value_unsafe());
        if (parsed.error() != simdjson::NUMBER_ERROR && parsed.error() != simdjson::NUMBER_OUT_OF_RANGE)
            return fail(std::string("invalid JSON: ") + simdjson::error_message(parsed.error()));
        // nlohmann reads a NUL byte as the end of the input and would accept "5\0junk";
        // JSON allows no NUL byte anywhere outside an escape.
        if (text.find('\0') != std::string_view::npos)
            return fail("invalid JSON");
        // The same depth limit as the first parser: nothing that reads or copies the value
        // later recurses deeper than that.
        Json value;
        DepthLimitedReader reader(value, parser.max_depth());
        if (!Json::sax_parse(text.begin(), text.end(), &reader) || reader.is_errored()) {
            if (reader.too_deep())
                return fail(std::string("invalid JSON: ") + simdjson::error_message(simdjson::DEPTH_ERROR));
            return fail("invalid JSON");
        }
        return value;
    }

} // namespace

Result<Json> json_parse(std::string_view text)
{
    simdjson::padded_string padded(text);
    return parse_in_place(std::string_view(padded.data(), text.size()));
}

Result<Json> json_parse_padded(std::string_view text) { return parse_in_place(text); }

} // namespace ovrel
