// The kinds of values. The numbers are part of the binary stream format and of
// the kind-indexed tables (collection managers, kinds table): never renumber.
// The underlying type is fixed, so that any number read from a descriptor or
// a stream is a valid value of the type (a kind outside the table included).
#pragma once

enum KyrVltKind : int {
    vlt_int = 0,
    vlt_double = 1,
    vlt_octet = 2,
    vlt_boolean = 3,
    vlt_string = 4,
    vlt_specobject = 5,
    vlt_component = 6,
    vlt_external = 7,
    vlt_any = 8,
    vlt_attribute = 9,
    vlt_techno = 10,
    vlt_void = 11,
    vlt_IUnknown = 12,
    vlt_pointer = 13,
    vlt_int64 = 14,
    vlt_error = 15,
    vlt_uuid = 16,
    vlt_time = 17,
    vlt_alias = 18,
    vlt_principal = 19,
    vlt_enum = 20,
    vlt_binary = 21,
    vlt_short = 22,
    vlt_identifier = 23,
    vlt_exception = 24,
    vlt_reference = 25,
    vlt_map = 26,
    vlt_class = 27,
    vlt_instance = 28,
    vlt_container = 29,
    vlt_document = 30,
    vlt_linkable = 31,
    vlt_dwblink = 32,
    vlt_module = 33,
    vlt_def = 34,
    vlt_ushort = 35,
    vlt_uint = 36,
    vlt_uint64 = 37,
    vlt_float = 38,
    vlt_plmid = 39,
    vlt_plmtype = 40,
    vlt_utf8string = 41,
    // Sentinel: never the kind of a value.
    vlt_LASTKIND = 42
};
