#!/usr/bin/env python3
"""Writes the KTR stand's fifteen models (resources/KTR/KTR_KIN_TREE_<part>.fbx) as ASCII FBX 7.4.

Simple boxes in model coordinates (millimetres, Y up), each part with its own material colour, so
that a part's meshes sit where the stand has them when every axis is at 0. No normals are written:
the importer side generates flat ones."""
import os
import sys

# part: list of (name, (xmin, ymin, zmin), (xmax, ymax, zmax), (r, g, b))
GREY = (0.55, 0.57, 0.6)
DARK = (0.25, 0.27, 0.3)
BLUE = (0.2, 0.4, 0.8)
ORANGE = (0.9, 0.5, 0.1)
GREEN = (0.2, 0.7, 0.3)
WHITE = (0.92, 0.92, 0.92)
PARTS = {
    "A": [("base", (-350, -40, -560), (350, 0, 920), DARK),
          ("mountPost", (80, 0, -520), (140, 240, -450), GREY),
          ("mountPlate", (60, 240, -530), (160, 250, -440), GREY)],
    "AB": [("zCarriage", (-300, 0, -120), (300, 30, 880), BLUE)],
    "C": [("xRail", (-300, 30, 560), (300, 60, 600), GREY)],
    "D": [("xCarriage", (-120, 60, 550), (80, 90, 610), ORANGE)],
    "DB": [("bracket", (-100, 90, 600), (60, 110, 640), GREY)],
    "DC": [("bracketStop", (40, 110, 600), (60, 130, 640), DARK)],
    "J": [("yRail", (-190, 110, 620), (-170, 460, 640), GREY)],
    "K": [("yCarriage", (-200, 100, 620), (-160, 160, 650), ORANGE)],
    "N": [("chartFrame", (-268, 107, 612), (152, 427, 622), DARK),
          ("chart", (-258, 117, 608), (142, 417, 612), WHITE)],
    "G": [("manualRail", (-300, 30, 640), (300, 50, 680), GREY)],
    "H": [("manualCarriage", (-160, 50, 630), (40, 70, 690), GREEN)],
    "I": [("manualClamp", (-140, 70, 650), (20, 90, 670), DARK)],
    "O": [("gimbalBase", (60, 30, 640), (160, 200, 740), GREY)],
    "P": [("yawFork", (40, 200, 660), (180, 380, 880), GREEN)],
    "Q": [("rollPlate", (20, 360, 860), (200, 420, 870), ORANGE)],
}


def box(lo, hi):
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    v = [(x0, y0, z0), (x1, y0, z0), (x1, y1, z0), (x0, y1, z0),
         (x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)]
    # Counter-clockwise seen from outside.
    faces = [(0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (3, 7, 6, 2), (0, 4, 7, 3), (1, 2, 6, 5)]
    return v, faces


def fmt(x):
    return ("%.4f" % x).rstrip("0").rstrip(".")


def fbx(part, boxes):
    out = ["; FBX 7.4.0 project file", "; KTR stand part %s" % part,
           "FBXHeaderExtension:  {", "\tFBXHeaderVersion: 1003", "\tFBXVersion: 7400", "}",
           "GlobalSettings:  {", "\tVersion: 1000", "\tProperties70:  {",
           '\t\tP: "UpAxis", "int", "Integer", "",1', '\t\tP: "UpAxisSign", "int", "Integer", "",1',
           '\t\tP: "FrontAxis", "int", "Integer", "",2', '\t\tP: "FrontAxisSign", "int", "Integer", "",1',
           '\t\tP: "CoordAxis", "int", "Integer", "",0', '\t\tP: "CoordAxisSign", "int", "Integer", "",1',
           '\t\tP: "UnitScaleFactor", "double", "Number", "",1', "\t}", "}", "Objects:  {"]
    links = []
    for i, (name, lo, hi, colour) in enumerate(boxes):
        gid, mid, matid = 1000 + i, 2000 + i, 3000 + i
        verts, faces = box(lo, hi)
        flat = [fmt(c) for p in verts for c in p]
        idx = []
        for f in faces:
            idx += [str(f[0]), str(f[1]), str(f[2]), str(-f[3] - 1)]
        out += ['\tGeometry: %d, "Geometry::%s", "Mesh" {' % (gid, name),
                "\t\tVertices: *%d {" % len(flat), "\t\t\ta: " + ",".join(flat), "\t\t}",
                "\t\tPolygonVertexIndex: *%d {" % len(idx), "\t\t\ta: " + ",".join(idx), "\t\t}",
                "\t\tGeometryVersion: 124",
                "\t\tLayerElementMaterial: 0 {", "\t\t\tVersion: 101", '\t\t\tName: ""',
                '\t\t\tMappingInformationType: "AllSame"', '\t\t\tReferenceInformationType: "IndexToDirect"',
                "\t\t\tMaterials: *1 {", "\t\t\t\ta: 0", "\t\t\t}", "\t\t}",
                "\t\tLayer: 0 {", "\t\t\tVersion: 100", "\t\t\tLayerElement:  {",
                '\t\t\t\tType: "LayerElementMaterial"', "\t\t\t\tTypedIndex: 0", "\t\t\t}", "\t\t}", "\t}",
                '\tModel: %d, "Model::%s", "Mesh" {' % (mid, name), "\t\tVersion: 232",
                "\t\tProperties70:  {", "\t\t}", "\t\tShading: T", '\t\tCulling: "CullingOff"', "\t}",
                '\tMaterial: %d, "Material::%s", "" {' % (matid, name + "Material"), "\t\tVersion: 102",
                '\t\tShadingModel: "phong"', "\t\tMultiLayer: 0", "\t\tProperties70:  {",
                '\t\t\tP: "DiffuseColor", "Color", "", "A",%s' % ",".join(fmt(c) for c in colour),
                "\t\t}", "\t}"]
        links += ['\tC: "OO",%d,0' % mid, '\tC: "OO",%d,%d' % (gid, mid), '\tC: "OO",%d,%d' % (matid, mid)]
    out += ["}", "Connections:  {"] + links + ["}", ""]
    return "\n".join(out)


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources", "KTR")
    if len(sys.argv) > 1:
        root = sys.argv[1]
    os.makedirs(root, exist_ok=True)
    for part, boxes in PARTS.items():
        with open(os.path.join(root, "KTR_KIN_TREE_%s.fbx" % part), "w") as f:
            f.write(fbx(part, boxes))


if __name__ == "__main__":
    main()
