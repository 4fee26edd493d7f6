// The jvapi schema is an interface to peers and to stored configuration files: these tests hold
// the generated descriptors to the hand-written table in schema_golden.txt and pin the wire
// encoding with hand-computed bytes.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "jolvoapi_async.pb.h"
#include "jolvoapi_async_service.grpc.pb.h"
#include "jolvoapi_private.pb.h"
#include "jolvoapi_private_service.grpc.pb.h"
#include "jolvoapi_public.pb.h"
#include "jolvoapi_public_service.grpc.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::ServiceDescriptor;

// Holds the generated protobuf descriptors to a text table, and the encoder to fixed byte strings.
// The shape tests dump the descriptors of these files one line per declaration, tag each line with
// its place and compare the result with the table, first as a multiset and then in order; further
// tests check names, totals and streaming on the descriptors directly. The wire tests turn
// messages into hex and back. The order of this list matters, since the file sections of the table
// must follow it.
const char* const kFiles[] = {
    "jolvoapi_public.proto",         "jolvoapi_private.proto",         "jolvoapi_async.proto",
    "jolvoapi_public_service.proto", "jolvoapi_private_service.proto", "jolvoapi_async_service.proto",
};

const FileDescriptor* FindFile(const std::string& name) {
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

// ---- Textual dump of the generated descriptors, in the golden file's format ----

std::string TypeName(const FieldDescriptor* f) {
  std::string full;
  // Messages and enums are named by their declaration, scalars by their proto keyword:
  // "jvapi.LedState" gives "LedState", and a uint32 field gives "uint32".
  if (f->message_type() != nullptr) full = f->message_type()->full_name();
  else if (f->enum_type() != nullptr) full = f->enum_type()->full_name();
  else return f->type_name();
  // A type outside the package prints in full and so never matches the table.
  return full.rfind("jvapi.", 0) == 0 ? full.substr(6) : full;
}

// Gives lines such as "  2 dg_id int32". The two leading spaces mark a member line, which Qualify
// relies on; the later parts appear only when set, so an added option shows up as a difference.
std::string FieldLine(const FieldDescriptor* f) {
  std::string line = "  " + std::to_string(f->number()) + " " + f->name() + " ";
  // Must come before the repeated test: a map field is also a repeated field of its entry type and
  // would otherwise print as one.
  if (f->is_map()) {
    line += "map<" + TypeName(f->message_type()->map_key()) + ", " +
            TypeName(f->message_type()->map_value()) + ">";
  } else {
    if (f->is_repeated()) line += "repeated ";
    if (f->has_optional_keyword()) line += "optional ";
    line += TypeName(f);
  }
  // An optional field in proto3 sits in a synthetic oneof of its own. The real_ accessor passes
  // over it, so only oneofs written in the schema are printed.
  if (f->real_containing_oneof() != nullptr) line += " oneof " + f->real_containing_oneof()->name();
  if (f->has_json_name()) line += " json_name=" + f->json_name();
  if (f->options().ByteSizeLong() != 0) line += " [" + f->options().ShortDebugString() + "]";
  return line;
}

void DumpEnum(const EnumDescriptor* e, std::vector<std::string>& out) {
  // Drops the six characters of "jvapi."; this holds only while the file's package is jvapi, which
  // a test below checks.
  out.push_back("enum " + e->full_name().substr(6));
  if (e->options().ByteSizeLong() != 0) out.push_back("  option " + e->options().ShortDebugString());
  for (int i = 0; i < e->value_count(); ++i) {
    out.push_back("  " + std::to_string(e->value(i)->number()) + " " + e->value(i)->name());
  }
  // Only the presence is recorded, without numbers, so each such range needs its own line in the
  // table.
  for (int i = 0; i < e->reserved_range_count(); ++i) out.push_back("  reserved range");
}

// Emits the options, fields, reserved ranges, extension ranges, enums and then nested messages,
// recursing for the last. The table must list them in this same sequence, whatever their order in
// the .proto file.
void DumpMessage(const Descriptor* d, std::vector<std::string>& out) {
  out.push_back("message " + d->full_name().substr(6));
  if (d->options().ByteSizeLong() != 0) out.push_back("  option " + d->options().ShortDebugString());
  for (int i = 0; i < d->field_count(); ++i) out.push_back(FieldLine(d->field(i)));
  for (int i = 0; i < d->reserved_range_count(); ++i) {
    // Only the start of the range goes into the line: a range of 5 to 9 prints as "reserved 5".
    out.push_back("  reserved " + std::to_string(d->reserved_range(i)->start));
  }
  for (int i = 0; i < d->extension_range_count(); ++i) out.push_back("  extensions");
  for (int i = 0; i < d->enum_type_count(); ++i) DumpEnum(d->enum_type(i), out);
  for (int i = 0; i < d->nested_type_count(); ++i) {
    // Map entry types are synthesised by protoc; the map<K, V> field line stands for them.
    if (!d->nested_type(i)->options().map_entry()) DumpMessage(d->nested_type(i), out);
  }
}

std::vector<std::string> DumpFile(const FileDescriptor* file) {
  std::vector<std::string> out{"file " + file->name()};
  for (int i = 0; i < file->dependency_count(); ++i) {
    bool is_public = false;
    for (int j = 0; j < file->public_dependency_count(); ++j) {
      // Public imports are also among the ordinary dependencies, so each import is looked up in
      // the public list. Comparing pointers is enough, as a pool holds one descriptor per file.
      is_public |= file->public_dependency(j) == file->dependency(i);
    }
    out.push_back(std::string("import ") + (is_public ? "public " : "") + file->dependency(i)->name());
  }
  for (int i = 0; i < file->weak_dependency_count(); ++i) out.push_back("import weak");
  if (file->options().ByteSizeLong() != 0) out.push_back("option " + file->options().ShortDebugString());
  for (int i = 0; i < file->enum_type_count(); ++i) DumpEnum(file->enum_type(i), out);
  for (int i = 0; i < file->message_type_count(); ++i) DumpMessage(file->message_type(i), out);
  for (int i = 0; i < file->extension_count(); ++i) out.push_back("extension");
  for (int i = 0; i < file->service_count(); ++i) {
    const ServiceDescriptor* s = file->service(i);
    out.push_back("service " + s->name());
    for (int j = 0; j < s->method_count(); ++j) {
      const auto* m = s->method(j);
      // For example "  ListenResourceChange Void stream ResourceChangeInfo": the word stream
      // stands before the side that streams.
      out.push_back("  " + m->name() + " " + (m->client_streaming() ? "stream " : "") +
                    m->input_type()->full_name().substr(6) + " " +
                    (m->server_streaming() ? "stream " : "") + m->output_type()->full_name().substr(6));
    }
  }
  return out;
}

std::vector<std::string> ReadGolden() {
  const auto path = std::filesystem::path(JOLVO_SCHEMA_DIR) / "schema_golden.txt";
  std::ifstream in(path);
  // Does not stop the function: an unreadable table yields no lines, and the size check in the
  // calling test then ends it.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    // Tested after trimming, so lines of spaces alone are dropped too. A comment needs its # in
    // the first column.
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

// Prefixes every member line with its file and enclosing declaration, so that a difference
// names where it is.
std::vector<std::string> Qualify(const std::vector<std::string>& lines) {
  // For "file a.proto", "enum E", "  0 X" the result is "a.proto | file a.proto", "a.proto | enum
  // E" and "a.proto | enum E |  0 X". Without the prefix, equal member lines of different types
  // could stand in for each other in Missing.
  std::vector<std::string> out;
  std::string file, decl;
  for (const auto& line : lines) {
    if (line.rfind("file ", 0) == 0) {
      file = line.substr(5);
      // Keeps the last declaration of the previous file from being attached to lines of this one.
      decl.clear();
    } else if (line.rfind("  ", 0) != 0) {
      decl = line;
    }
    out.push_back(file + " | " + (line.rfind("  ", 0) == 0 ? decl + " |" + line : line));
  }
  return out;
}

// Lines present in `a` more often than in `b`.
std::vector<std::string> Missing(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A multiset difference: with x, x, y in `a` and x, y in `b`, the second x is returned. Results
  // keep the order of `a`.
  std::map<std::string, int> count;
  for (const auto& l : b) ++count[l];
  std::vector<std::string> out;
  for (const auto& l : a) {
    // Each match uses up one occurrence; a line `b` never had starts at zero and is reported at
    // once.
    if (count[l]-- <= 0) out.push_back(l);
  }
  return out;
}

TEST(SchemaShapeTest, GeneratedDescriptorsMatchGoldenTable) {
  std::vector<std::string> actual;
  for (const char* name : kFiles) {
    const FileDescriptor* file = FindFile(name);
    ASSERT_NE(file, nullptr) << name << " is not registered under its bare name";
    auto lines = DumpFile(file);
    actual.insert(actual.end(), lines.begin(), lines.end());
  }
  const auto expected = Qualify(ReadGolden());
  const auto generated = Qualify(actual);
  // Guards against a table that was cut short or not read, which would otherwise flood the output
  // with one failure per generated line.
  ASSERT_GT(expected.size(), 1000u) << "golden table looks truncated";

  // Both directions are needed: a changed line shows once as missing and once as unexpected.
  const auto missing = Missing(expected, generated);
  const auto unexpected = Missing(generated, expected);
  for (const auto& l : missing) ADD_FAILURE() << "in the table, not generated: " << l;
  for (const auto& l : unexpected) ADD_FAILURE() << "generated, not in the table: " << l;
  if (missing.empty() && unexpected.empty()) {
    // Same lines: only the declaration order can differ, and it is part of the interface too.
    const auto diff = std::mismatch(expected.begin(), expected.end(), generated.begin());
    // Both lists have the same length here, since neither has a line the other lacks, so
    // std::mismatch cannot run past the second. The iterators are dereferenced only when the check
    // fails.
    EXPECT_TRUE(diff.first == expected.end())
        << "order differs at line " << (diff.first - expected.begin()) << ": table has '"
        << *diff.first << "', generated has '" << *diff.second << "'";
  }
}

TEST(SchemaShapeTest, FilesAreProto3PackageJvapiUnderBareNames) {
  for (const char* name : kFiles) {
    const FileDescriptor* file = FindFile(name);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3) << name;
    EXPECT_EQ(file->package(), "jvapi") << name;
    // A folder-prefixed registration would break the names reflection serves.
    EXPECT_EQ(FindFile(std::string("schema/") + name), nullptr) << name;
  }
  // Reflection resolves services by symbol to these files.
  const auto* pool = DescriptorPool::generated_pool();
  // Ties each full service name to the file that must declare it.
  const std::pair<const char*, const char*> services[] = {
      {"jvapi.JolvoAPIPublic", "jolvoapi_public_service.proto"},
      {"jvapi.JolvoAPIPrivate", "jolvoapi_private_service.proto"},
      {"jvapi.JolvoAsyncAPI", "jolvoapi_async_service.proto"},
  };
  for (const auto& [service, file] : services) {
    const ServiceDescriptor* s = pool->FindServiceByName(service);
    ASSERT_NE(s, nullptr) << service;
    EXPECT_EQ(s->file()->name(), file);
  }
}

// Totals counted from the schema independently of the golden table, so that a declaration
// dropped from both the table and the .proto files still shows.
TEST(SchemaShapeTest, CountsPerFile) {
  // Messages and enums count top-level declarations only. Fields include those of nested messages,
  // but not the key and value of map entries.
  struct Expect {
    const char* file;
    int messages, nested, fields, enums, methods;
  } const expects[] = {
      {"jolvoapi_public.proto", 148, 1, 543, 22, 0},
      {"jolvoapi_private.proto", 21, 2, 139, 4, 0},
      {"jolvoapi_async.proto", 12, 0, 168, 2, 0},
      {"jolvoapi_public_service.proto", 0, 0, 0, 0, 56},
      {"jolvoapi_private_service.proto", 0, 0, 0, 0, 3},
      {"jolvoapi_async_service.proto", 0, 0, 0, 0, 2},
  };
  int total_messages = 0, total_values = 0, total_maps = 0;
  for (const auto& e : expects) {
    const FileDescriptor* file = FindFile(e.file);
    ASSERT_NE(file, nullptr) << e.file;
    int nested = 0, fields = 0, methods = 0;
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* d = file->message_type(i);
      // The message itself and its directly nested types, without the map entry types protoc
      // makes; fields are summed over this list.
      std::vector<const Descriptor*> all{d};
      for (int j = 0; j < d->nested_type_count(); ++j) {
        if (!d->nested_type(j)->options().map_entry()) {
          ++nested;
          all.push_back(d->nested_type(j));
        }
      }
      for (const Descriptor* m : all) {
        fields += m->field_count();
        // is_map() adds 0 or 1, so each map field counts once.
        for (int k = 0; k < m->field_count(); ++k) total_maps += m->field(k)->is_map();
      }
    }
    for (int i = 0; i < file->enum_type_count(); ++i) total_values += file->enum_type(i)->value_count();
    for (int i = 0; i < file->service_count(); ++i) methods += file->service(i)->method_count();
    EXPECT_EQ(file->message_type_count(), e.messages) << e.file;
    EXPECT_EQ(nested, e.nested) << e.file;
    EXPECT_EQ(fields, e.fields) << e.file;
    EXPECT_EQ(file->enum_type_count(), e.enums) << e.file;
    EXPECT_EQ(methods, e.methods) << e.file;
    // A file with methods must hold exactly one service, and a file without them none.
    EXPECT_EQ(file->service_count(), e.methods > 0 ? 1 : 0) << e.file;
    total_messages += file->message_type_count();
  }
  // 148 + 21 + 12 top-level messages; the three nested ones are not part of this sum.
  EXPECT_EQ(total_messages, 181);
  EXPECT_EQ(total_values, 168);
  EXPECT_EQ(total_maps, 35);
}

// The server implements the stream with the callback API; a unary declaration would not compile.
static_assert(std::is_same_v<decltype(std::declval<jvapi::JolvoAsyncAPI::CallbackService&>().ListenResourceChange(
                                 std::declval<grpc::CallbackServerContext*>(), std::declval<const jvapi::Void*>())),
                             grpc::ServerWriteReactor<jvapi::ResourceChangeInfo>*>);

TEST(SchemaShapeTest, OnlyListenResourceChangeStreams) {
  std::vector<std::string> streaming;
  int methods = 0;
  for (const char* name : kFiles) {
    const FileDescriptor* file = FindFile(name);
    ASSERT_NE(file, nullptr) << name;
    for (int i = 0; i < file->service_count(); ++i) {
      for (int j = 0; j < file->service(i)->method_count(); ++j) {
        const auto* m = file->service(i)->method(j);
        ++methods;
        // The direction is part of the entry, so the one allowed stream would also fail the test
        // if it became a client stream.
        if (m->client_streaming()) streaming.push_back("client " + m->full_name());
        if (m->server_streaming()) streaming.push_back("server " + m->full_name());
      }
    }
  }
  // 56 + 3 + 2, the methods of the three services. It also shows that the loop really visited
  // them, since a list of streams alone could not.
  EXPECT_EQ(methods, 61);
  EXPECT_EQ(streaming, std::vector<std::string>{"server jvapi.JolvoAsyncAPI.ListenResourceChange"});
}

// ---- Wire encoding ----

std::string Hex(const std::string& bytes) {
  std::ostringstream out;
  // The unsigned type matters: a byte such as 0xff in a signed char would be negative and index
  // outside the digit string. 0x9a prints as "9a ".
  for (unsigned char c : bytes) out << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15] << ' ';
  std::string s = out.str();
  if (!s.empty()) s.pop_back();
  return s;
}

// The inverse of Hex: reads two-digit groups separated by blanks, so "0a 01 67" becomes three
// bytes. Text that is not hexadecimal makes std::stoi throw.
std::string Bytes(const std::string& hex) {
  std::string out;
  std::istringstream in(hex);
  for (std::string byte; in >> byte;) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

std::string Serialize(const Message& m) {
  std::string bytes;
  EXPECT_TRUE(m.SerializeToString(&bytes));
  return bytes;
}

// One fixture. The hex string serves twice, as the expected encoding of the built message and as
// the input of the parse.
struct WireCase {
  const char* what;
  std::function<std::unique_ptr<Message>()> build;
  const char* hex;
};

// Turns a filler for one concrete message type into a factory returning the base type, so that
// fixtures of different types fit one array. The filler is captured by copy, because it runs only
// later, in the test loop.
template <class M>
std::function<std::unique_ptr<Message>()> Build(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

// Bytes computed by hand from the field numbers and types; no map holds more than one entry,
// so the unspecified order of map entries does not matter.
TEST(WireEncodingTest, HandComputedFixtures) {
  const WireCase cases[] = {
      {"int32 -1 is a ten-byte varint; PDF_NO_METADATA a five-byte one",
       Build<jvapi::PhysicalDriveConfig>([](auto& m) {
         // Tag 10 is field 2 as a varint. The value is sign-extended to 64 bits, which takes nine
         // ff bytes and a final 01.
         m.set_dg_id(-1);
         // Tag 20 is field 4. In 80 80 80 80 04 only the last group is set: 4 << 28 is 0x40000000.
         m.set_flags(jvapi::PDF_NO_METADATA);
       }),
       "10 ff ff ff ff ff ff ff ff ff 01 20 80 80 80 80 04"},
      {"repeated enum is packed into one record",
       Build<jvapi::ResourceChangeInfo>([](auto& m) {
         // 0a 04 is field 1 with four bytes of content. The first element is 0 and is still
         // written, since elements of a repeated field are never left out as defaults.
         for (auto t : {jvapi::JOLVO_PD, jvapi::JOLVO_DG, jvapi::JOLVO_VD, jvapi::JOLVO_CC}) m.add_types(t);
       }),
       "0a 04 00 01 02 08"},
      {"repeated uint32 is packed; uint32 max is five bytes, not ten",
       Build<jvapi::PhysicalDriveDeleteRequest>([](auto& m) {
         // Five bytes for this value, the last being 0f for its top four bits, and one for the 3
         // make the length 06.
         m.add_pd_ids(0xffffffffu);
         m.add_pd_ids(3);
       }),
       "0a 06 ff ff ff ff 0f 03"},
      {"hot-spare map entry with the global key -1",
       Build<jvapi::JolvoConfig>([](auto& m) { (*m.mutable_hotspares())[-1].add_pd_guids("g"); }),
       "2a 10 08 ff ff ff ff ff ff ff ff ff 01 12 03 0a 01 67"},
      {"ConfigEdit with a SED key for range 0 (the map key is written even when 0)",
       Build<jvapi::ConfigEditRequest>([](auto& m) {
         // 08 01 is the type. The lengths then nest: 0e for sed_conf, 0c for the key_map entry, 07
         // for its value and 05 for the range_key entry, which holds 08 00 (key 0) and 12 01 6b
         // ("k").
         m.set_type(jvapi::CT_SED);
         (*(*m.mutable_sed_conf()->mutable_key_map())["n"].mutable_range_key())[0] = "k";
       }),
       "08 01 1a 0e 0a 0c 0a 01 6e 12 07 0a 05 08 00 12 01 6b"},
      {"sync_status is a 32-bit float (fixed32 wire type)",
       Build<jvapi::VirtualDriveAbstract>([](auto& m) { m.set_sync_status(0.5f); }), "5d 00 00 00 3f"},
      {"snapshot sync_status is a 32-bit float too",
       Build<jvapi::VirtualDrive>([](auto& m) { m.set_sync_status(-2.0f); }), "7d 00 00 00 c0"},
      {"layout-2 record: PD by GUID in pd_map and id to GUID in pd_id_map",
       Build<jvapi::JolvoConfig>([](auto& m) {
         // The first 0a 0a is the pd_map entry of ten bytes: 0a 01 67 is its key, and 12 05 opens
         // the record with id 1 and GUID "g". The pd_id_map entry follows as field 2, and 40 02 is
         // config_ver, field 8.
         auto& pd = (*m.mutable_pd_map())["g"];
         pd.set_pd_id(1);
         pd.set_guid("g");
         (*m.mutable_pd_id_map())[1] = "g";
         m.set_config_ver(2);
       }),
       "0a 0a 0a 01 67 12 05 08 01 1a 01 67 12 05 08 01 12 01 67 40 02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto built = c.build();
    EXPECT_EQ(Hex(Serialize(*built)), c.hex);
    // Parsing the fixture as well checks the reading direction; New() on the built message gives
    // an empty one of the same type.
    std::unique_ptr<Message> parsed(built->New());
    ASSERT_TRUE(parsed->ParseFromString(Bytes(c.hex)));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*parsed, *built))
        << parsed->ShortDebugString() << " vs " << built->ShortDebugString();
  }
}

// Bytes a newer peer or an older file may hold: unknown fields and enum numbers the enum does
// not list must survive a parse and a re-serialisation byte for byte (restoring a drive's
// metadata copy relies on it).
TEST(WireEncodingTest, UnknownFieldsAndEnumNumbersRoundTrip) {
  struct Case {
    const char* what;
    // Refers to a default instance, which lives as long as the program; the loop makes its own
    // message from it with New().
    const Message& prototype;
    const char* hex;
    std::function<void(const Message&)> check;
  } const cases[] = {
      {"unknown varint field 99 next to config_ver", jvapi::JolvoConfig::default_instance(),
       "40 04 98 06 2a",
       [](const Message& m) {
         // 98 06 decodes to 24 + 6 * 128 = 792, which is 99 << 3 with wire type 0, and 2a is the
         // value.
         const auto& c = static_cast<const jvapi::JolvoConfig&>(m);
         EXPECT_EQ(c.config_ver(), 4u);
         EXPECT_EQ(c.GetReflection()->GetUnknownFields(c).field_count(), 1);
       }},
      {"unknown length-delimited field 20 inside a pd_map_v3 record",
       jvapi::JolvoConfig::default_instance(), "5a 0b 08 00 12 07 1a 01 67 a2 01 01 78",
       [](const Message& m) {
         const auto& c = static_cast<const jvapi::JolvoConfig&>(m);
         // An ASSERT here leaves only this lambda; the test goes on to the re-serialisation. It
         // also keeps at(0) from being called on a missing key.
         ASSERT_EQ(c.pd_map_v3().count(0), 1u);
         EXPECT_EQ(c.pd_map_v3().at(0).guid(), "g");
       }},
      {"PhysicalDriveState 2 is not listed", jvapi::PhysicalDriveInfo::default_instance(), "38 02",
       [](const Message& m) {
         // Enums in proto3 are open, so the unlisted number is kept in the field itself and not
         // moved to the unknown fields.
         EXPECT_EQ(static_cast<int>(static_cast<const jvapi::PhysicalDriveInfo&>(m).state()), 2);
         EXPECT_FALSE(jvapi::PhysicalDriveState_IsValid(2));
       }},
      {"ResourceType 9 is not listed, inside a packed record",
       jvapi::ResourceChangeInfo::default_instance(), "0a 03 08 09 0a",
       [](const Message& m) {
         const auto& r = static_cast<const jvapi::ResourceChangeInfo&>(m);
         // All three elements must remain and in order: the unlisted 9 keeps its place between the
         // listed 8 and 10.
         ASSERT_EQ(r.types_size(), 3);
         EXPECT_EQ(r.types(0), jvapi::JOLVO_CC);
         EXPECT_EQ(static_cast<int>(r.types(1)), 9);
         EXPECT_EQ(r.types(2), jvapi::SERVICE_STATUS);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Message> message(c.prototype.New());
    ASSERT_TRUE(message->ParseFromString(Bytes(c.hex)));
    c.check(*message);
    // Unknown fields are written after the known ones of their message, so byte equality needs
    // fixtures that place them last, as the ones above do.
    EXPECT_EQ(Hex(Serialize(*message)), c.hex);
  }
}

}  // namespace
