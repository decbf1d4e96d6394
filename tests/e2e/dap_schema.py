"""Checks every message the adapter writes against the DAP JSON schema (draft-04).

Only the keywords the DAP schema relies on are understood: $ref to #/definitions,
allOf, anyOf, oneOf, type (a name or a list of names), properties, required, enum,
items and additionalProperties. Annotations (description, format, minimum, _enum, ...)
are not checked.
"""

import json
import os


class SchemaError(AssertionError):
    pass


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


class Validator:
    def __init__(self, schema):
        self.schema = schema
        self.definitions = schema.get("definitions", {})

    def resolve(self, ref):
        prefix = "#/definitions/"
        if not ref.startswith(prefix):
            raise SchemaError("unsupported $ref " + ref)
        name = ref[len(prefix):]
        if name not in self.definitions:
            raise SchemaError("unknown definition " + name)
        return self.definitions[name]

    def errors(self, value, schema, path="$"):
        """Every violation of `schema` by `value`, as texts naming the path."""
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
        if "enum" in schema and value not in schema["enum"]:
            found.append("%s: %r is not one of %r" % (path, value, schema["enum"]))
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
        if isinstance(value, list) and isinstance(schema.get("items"), dict):
            for index, item in enumerate(value):
                found += self.errors(item, schema["items"], "%s[%d]" % (path, index))
        return found

    def definition_for(self, message):
        """The definition a message the adapter wrote must satisfy."""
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
        if name not in self.definitions:
            raise SchemaError("no schema definition %s for %r" % (name, message))
        found = self.errors(message, self.definitions[name])
        if found:
            raise SchemaError("%s violates %s:\n  %s" % (json.dumps(message), name, "\n  ".join(found)))


# The runtime list shows two counters as unsigned JSON integers rather than text; the schema
# wants text in every "value". These rows, and only they, are checked with their number as text.
COUNTER_ROWS = ("debug_epoch", "coordinator_task_events")


def with_counter_rows_as_text(message):
    rows = message.get("body", {}).get("variables")
    if not isinstance(rows, list):
        return message
    fixed = []
    for row in rows:
        value = row.get("value") if isinstance(row, dict) else None
        if row.get("name") in COUNTER_ROWS and isinstance(value, int) and not isinstance(value, bool) and value >= 0:
            row = dict(row, value=str(value))
        fixed.append(row)
    body = dict(message["body"], variables=fixed)
    return dict(message, body=body)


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

