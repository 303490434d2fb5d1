#!/usr/bin/env python3
"""Checks that every #include "..." of the product points to its own layer or one below, and
into a lower layer only through that layer's face.

The layers, what each may use and each one's face are the vexonet_layer(...) lines of the
top-level CMakeLists.txt, bottom up; this script reads them from there and nowhere else. A
layer may include any header of its own, and of every layer it uses (directly or through
another) the headers listed after FACE: the rest are that layer's own (the chain db's
chaindb.h, for one, is the indexer's). A layer without FACE has nothing the others may
include. Exit status 0 when every include keeps to this, 1 with one line per offence
otherwise.

    check_layers.py [ROOT]
"""
import os
import re
import sys

LAYER_LINE = re.compile(r'^\s*vexonet_layer\(\s*([A-Za-z0-9_]+)((?:[^)]|\n)*)\)', re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCES = ('.c', '.cc', '.cpp', '.h', '.hpp')


def read_fields(root):
    """[(name, {'DIRS': [...], 'USES': [...], 'LIBS': [...], 'FACE': [...]})] in CMake's order."""
    text = open(os.path.join(root, 'CMakeLists.txt'), encoding='utf-8').read()
    layers = []
    for m in LAYER_LINE.finditer(text):
        words = m.group(2).split()
        fields, key = {'DIRS': [], 'USES': [], 'LIBS': [], 'FACE': []}, None
        for w in words:
            if w in fields:
                key = w
            elif key:
                fields[key].append(w)
        layers.append((m.group(1), fields))
    return layers


def read_layers(root):
    """[(name, [dirs], [uses])] in the order CMake declares them."""
    return [(name, f['DIRS'], f['USES']) for name, f in read_fields(root)]


def read_faces(root):
    """(layer -> set of root-relative header paths others may include, errors)."""
    faces, errors = {}, []
    for name, f in read_fields(root):
        face = set()
        for h in f['FACE']:
            found = [os.path.normpath(os.path.join(d, h)) for d in f['DIRS']
                     if os.path.isfile(os.path.join(root, d, h))]
            if not found:
                errors.append('layer %s lists %s in its face, which is not a file of its folders'
                              % (name, h))
            face.update(found)
        faces[name] = face
    return faces, errors


def closure(layers):
    """Layer name -> the set of layers it may include (itself and all it uses), or errors."""
    uses = {name: set(u) for name, _, u in layers}
    errors = []
    seen = set()
    for name, _, u in layers:
        for dep in u:
            if dep not in uses:
                errors.append('layer %s uses %s, which is not a layer' % (name, dep))
            elif dep not in seen:
                errors.append('layer %s uses %s, which is not declared below it' % (name, dep))
        seen.add(name)
    allowed = {}
    for name, _, _ in layers:  # bottom up: every used layer is done already
        a = {name}
        for dep in uses[name]:
            a |= allowed.get(dep, set())
        allowed[name] = a
    return allowed, errors


def layer_of(path, dirs):
    """The layer of a root-relative path: the longest folder that holds it."""
    best, best_len = None, -1
    for d, name in dirs.items():
        if (path == d or path.startswith(d + '/')) and len(d) > best_len:
            best, best_len = name, len(d)
    return best


def check(root):
    layers = read_layers(root)
    if not layers:
        return ['no vexonet_layer(...) lines in %s/CMakeLists.txt' % root], 0
    allowed, errors = closure(layers)
    faces, face_errors = read_faces(root)
    errors += face_errors
    dirs = {}
    for name, ds, _ in layers:
        for d in ds:
            dirs[d.rstrip('/')] = name
    count = 0
    for d, name in sorted(dirs.items()):
        for base, subdirs, files in os.walk(os.path.join(root, d)):
            subdirs.sort()
            for f in sorted(files):
                if not f.endswith(SOURCES):
                    continue
                full = os.path.join(base, f)
                rel = os.path.relpath(full, root)
                own = layer_of(rel, dirs)
                with open(full, encoding='utf-8', errors='replace') as fh:
                    text = fh.read()
                for m in INCLUDE.finditer(text):
                    inc = m.group(1)
                    line = text.count('\n', 0, m.start()) + 1
                    count += 1
                    # Beside the file first, then from the root (how the build finds them).
                    beside = os.path.normpath(os.path.join(os.path.dirname(rel), inc))
                    target = beside if os.path.exists(os.path.join(root, beside)) else os.path.normpath(inc)
                    layer = layer_of(target, dirs)
                    if layer is None:
                        if os.path.exists(os.path.join(root, target)):
                            errors.append('%s:%d: includes %s, which is in no layer' % (rel, line, inc))
                        continue  # not ours (a system or vendor header)
                    if layer not in allowed[own]:
                        errors.append('%s:%d: includes %s (layer %s), which layer %s may not use'
                                      % (rel, line, inc, layer, own))
                    elif layer != own and target not in faces.get(layer, ()):
                        errors.append('%s:%d: includes %s, which is not in the face of layer %s'
                                      % (rel, line, inc, layer))
    return errors, count


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
    errors, count = check(root)
    for e in errors:
        print(e)
    if errors:
        print('check_layers: %d offence(s): an include that reaches a layer above its own or '
              'past a lower layer\'s face, or a layer list that does not hold' % len(errors),
              file=sys.stderr)
        return 1
    names = ', '.join(name for name, _, _ in read_layers(root))
    print('check_layers: %d includes point down, through each layer\'s face (layers bottom up: %s)'
          % (count, names))
    return 0


if __name__ == '__main__':
    sys.exit(main())
