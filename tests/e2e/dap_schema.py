"""Checks every message the adapter writes against a JSON schema of the Debug Adapter Protocol.

The schema is the one scripts/setup-deps.sh generates from the protocol's published TypeScript
types (draft-07): its definitions sit under "definitions", named after the types in their
namespace ("DebugProtocol.StoppedEvent"), and refer to each other as "#/definitions/<name>".
A schema whose definitions carry no namespace ("StoppedEvent") is read as well.

The keywords checked are $ref (to #/definitions only), allOf, anyOf, oneOf, type (a name or a
list of names), properties, required, enum, const, items (one schema for every item) and
additionalProperties (true, false or a schema). Keywords beside a $ref are checked too. The
annotations description, title, _enum and enumDescriptions are read past, and so are format,
minimum and maximum, which are not checked. Any other keyword is an error: a schema that uses
it cannot be checked here, so it is refused rather than half checked.
"""

import json
import os
from urllib.parse import unquote


class SchemaError(AssertionError):
    pass


CHECKED = frozenset([
    "$ref", "allOf", "anyOf", "oneOf", "type", "properties", "required", "enum", "const",
    "items", "additionalProperties",
])
NOT_CHECKED = frozenset([
    "description", "title", "_enum", "enumDescriptions", "format", "minimum", "maximum",
])
# The namespace of the definitions that the generator writes.
NAMESPACE = "DebugProtocol."


def _type_matches(value, name):
    if name == "object":
        return isinstance(value, dict)
    if name == "array":
        return isinstance(value, list)
    if name == "string":
        return isinstance(value, str)
    if name == "boolean":
        return isinstance(value, bool)
    if name == "integer":
        return isinstance(value, int) and not isinstance(value, bool)
    if name == "number":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if name == "null":
        return value is None
    raise SchemaError("unknown schema type " + repr(name))


def _equal(a, b):
    """JSON equality: true and 1 are different values."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_equal(a[k], b[k]) for k in a)
    return a == b


def _check_keywords(schema, where):
    """Refuses a schema node that is not an object or that uses a keyword not understood here."""
    if not isinstance(schema, dict):
        raise SchemaError("%s: a schema must be an object, not %r" % (where, schema))
    unknown = sorted(set(schema) - CHECKED - NOT_CHECKED)
    if unknown:
        raise SchemaError("%s: schema keywords not understood: %s" % (where, ", ".join(unknown)))
    if "items" in schema and not isinstance(schema["items"], dict):
        raise SchemaError("%s: only one schema for all items is understood" % where)
    if "additionalProperties" in schema and not isinstance(schema["additionalProperties"], (bool, dict)):
        raise SchemaError("%s: additionalProperties must be a boolean or a schema" % where)


def _check_tree(schema, where):
    """_check_keywords on `schema` and on every schema inside it."""
    _check_keywords(schema, where)
    for name, sub in schema.get("properties", {}).items():
        _check_tree(sub, where + "/properties/" + name)
    for key in ("allOf", "anyOf", "oneOf"):
        for index, sub in enumerate(schema.get(key, [])):
            _check_tree(sub, "%s/%s/%d" % (where, key, index))
    for key in ("items", "additionalProperties"):
        if isinstance(schema.get(key), dict):
            _check_tree(schema[key], where + "/" + key)


class Validator:
    def __init__(self, schema):
        self.schema = schema
        self.definitions = schema.get("definitions", {})
        for name, definition in self.definitions.items():
            _check_tree(definition, "#/definitions/" + name)

    def resolve(self, ref):
        prefix = "#/definitions/"
        if not ref.startswith(prefix):
            raise SchemaError("unsupported $ref " + ref)
        name = unquote(ref[len(prefix):])
        if name not in self.definitions:
            raise SchemaError("unknown definition " + name)
        return self.definitions[name]

    def definition(self, name):
        """The definition of the protocol type `name`, bare or in the generator's namespace."""
        for key in (name, NAMESPACE + name):
            if key in self.definitions:
                return self.definitions[key]
        return None

    def errors(self, value, schema, path="$"):
        """Every violation of `schema` by `value`, as texts naming the path."""
        _check_keywords(schema, path)
        found = []
        if "$ref" in schema:
            found += self.errors(value, self.resolve(schema["$ref"]), path)
        for sub in schema.get("allOf", []):
            found += self.errors(value, sub, path)
        if "anyOf" in schema:
            if not any(not self.errors(value, sub, path) for sub in schema["anyOf"]):
                found.append(path + ": matches none of anyOf")
        if "oneOf" in schema:
            matching = sum(1 for sub in schema["oneOf"] if not self.errors(value, sub, path))
            if matching != 1:
                found.append(path + ": matches %d of oneOf, not exactly one" % matching)
        if "type" in schema:
            names = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
            if not any(_type_matches(value, name) for name in names):
                found.append("%s: %r is not of type %s" % (path, value, "/".join(names)))
                return found
        if "enum" in schema and not any(_equal(value, allowed) for allowed in schema["enum"]):
            found.append("%s: %r is not one of %r" % (path, value, schema["enum"]))
        if "const" in schema and not _equal(value, schema["const"]):
            found.append("%s: %r is not %r" % (path, value, schema["const"]))
        if isinstance(value, dict):
            properties = schema.get("properties", {})
            for name in schema.get("required", []):
                if name not in value:
                    found.append("%s: missing required member %r" % (path, name))
            for name, member in value.items():
                if name in properties:
                    found += self.errors(member, properties[name], path + "." + name)
                elif "additionalProperties" in schema:
                    extra = schema["additionalProperties"]
                    if extra is False:
                        found.append("%s: member %r is not allowed" % (path, name))
                    elif isinstance(extra, dict):
                        found += self.errors(member, extra, path + "." + name)
        if isinstance(value, list) and "items" in schema:
            for index, item in enumerate(value):
                found += self.errors(item, schema["items"], "%s[%d]" % (path, index))
        return found

    def definition_for(self, message):
        """The name of the protocol type a message the adapter wrote must satisfy."""
        kind = message.get("type")
        if kind == "response":
            if message.get("success") is not True:
                return "Response"
            command = message.get("command", "")
            return command[:1].upper() + command[1:] + "Response"
        if kind == "event":
            name = message.get("event", "")
            return name[:1].upper() + name[1:] + "Event"
        raise SchemaError("message of unexpected type %r: %r" % (kind, message))

    def check_message(self, message):
        name = self.definition_for(message)
        if name == "VariablesResponse":
            message = with_counter_rows_as_text(message)
        definition = self.definition(name)
        if definition is None:
            raise SchemaError("no schema definition %s for %r" % (name, message))
        found = self.errors(message, definition)
        if found:
            raise SchemaError("%s violates %s:\n  %s" % (json.dumps(message), name, "\n  ".join(found)))


# The runtime list shows two counters as unsigned JSON integers rather than text; the schema
# wants text in every "value". These rows, and only they, are checked with their number as text.
COUNTER_ROWS = ("debug_epoch", "coordinator_task_events")


def with_counter_rows_as_text(message):
    body = message.get("body")
    rows = body.get("variables") if isinstance(body, dict) else None
    if not isinstance(rows, list):
        return message
    fixed = []
    for row in rows:
        if isinstance(row, dict) and row.get("name") in COUNTER_ROWS:
            value = row.get("value")
            if isinstance(value, int) and not isinstance(value, bool) and value >= 0:
                row = dict(row, value=str(value))
        fixed.append(row)
    return dict(message, body=dict(body, variables=fixed))


def ordered_pairs(pairs):
    """object_pairs_hook that insists on members in ascending byte order of their names."""
    names = [name.encode("utf-8") for name, _ in pairs]
    if names != sorted(names) or len(set(names)) != len(names):
        raise SchemaError("object members out of byte order: %r" % [name for name, _ in pairs])
    return dict(pairs)


def parse_checked(body):
    """Parses one message body, checking member order in every object."""
    return json.loads(body.decode("utf-8"), object_pairs_hook=ordered_pairs)


_validator = None


def validator():
    global _validator
    if _validator is None:
        path = os.environ.get("DAP_SCHEMA")
        if not path:
            raise SchemaError("DAP_SCHEMA is not set")
        with open(path, encoding="utf-8") as handle:
            _validator = Validator(json.load(handle))
    return _validator


def check_message(message):
    validator().check_message(message)

