#pragma once

#include <string>
#include <vector>

#include "tools/lenscal/calibration_entry.h"
#include "utils/dvector2.h"
#include "utils/xml_document.h"

// lensfun's lens database as profile entries.
//
// lensfun describes a lens's distortion by a polynomial P that takes the
// radius in the corrected image to the radius in the photo, in units of half
// the shorter side of an image with the calibration's aspect ratio a. The lens
// model works the other way (photo to corrected) with r = 1 at the half
// diagonal, which is s = sqrt(1 + a^2) lensfun units. Every lensfun model is
// therefore converted by fitting the model to the inverted polynomial, with
// the radii rescaled on the way.
//
// lensfun's focal lengths are the lens's own, measured on a camera of the
// lens's crop factor; a profile's are 35 mm equivalents, so the import
// multiplies them by that crop factor (and the export divides by the one the
// user gives). The half diagonal is that of such a camera's photo: lensfun
// rescales a calibration for a camera of another crop factor, a profile
// (looked up by 35 mm equivalent) holds the lens on one camera.

// One row of the importer's list: "maker - model" and the document's node
// indices of the lens's distortion elements, in file order (lens elements of
// equal name are merged).
struct LensfunLens {
  std::string name;
  std::vector<int> distortions;
};

// The lenses of a database document, in file order.
std::vector<LensfunLens> listLensfunLenses(PXML &document);

// The entry of one distortion element, at the 35 mm equivalent of its focal
// length (lensfunCropFactor): poly5, ptlens and poly3 are fitted; any
// other (or a missing) model gives an entry of zeros named
// "Unrecognized distortion model". A number attribute that is not a number
// counts as 0 (as atof reads it) and, when problem is given, its first such
// value is named there with the lens and focal length (problem stays as it is
// when every value reads).
CalibrationEntry convertDistortion(PXML &document, int node, std::string *problem = nullptr);

// The calibration aspect ratio of the lens that holds a distortion element
// (its "aspect-ratio" element, "4:3" or a number, taken >= 1; 1.5 when absent
// or unreadable, and an unreadable one is named in problem).
double lensfunAspectRatio(PXML &document, int distortionNode, std::string *problem = nullptr);
double parseLensfunAspectRatio(const char *text);
// false for a text that is not a ratio ("x", "4:0", "4:3 cm"); out is then 1.5.
bool readLensfunAspectRatio(const char *text, double &out);

// Larger crop factors than any camera's (a phone's is about 7) are typing errors:
// the import refuses them, and so the export does not write them.
constexpr double kLensfunMaxCropFactor = 100.0;

// The crop factor that a distortion element's focal length is measured with:
// its calibration's "cropfactor" attribute when it has one, else the lens's
// <cropfactor>. 1 when neither reads (missing, not a number above 0), and
// then the reason is named in problem.
double lensfunCropFactor(PXML &document, int distortionNode, std::string *problem = nullptr);
// A lens's own focal length as the 35 mm equivalent that profile entries, the
// EXIF lookup and the batch use (0 when it overflows a float).
float lensfunEquivalentFocal(double focal, double crop);

// Fits the entry's k0, k1 and k2 (squeeze 1, lambdas 0) to the inverse of
// e r^5 + a r^4 + b r^3 + c r^2 + d r at aspect ratio `aspect`, over the
// corrected radii from the centre to the corners, keeping the largest error
// in the photo small; flags = 1. Radii past the point where the polynomial
// turns back are left out; when that leaves nothing, the identity with flags 0.
void fitLensfunPolynomial(CalibrationEntry &entry, float a, float b, float c, float d, float e, double aspect);
// The same with d = 1 - a - b - c and no fifth-order term (ptlens, poly3).
void fitLensfunPolynomial(CalibrationEntry &entry, float a, float b, float c, double aspect);

// The point in p's direction whose distance h from the centre satisfies
// e h^5 + a h^4 + b h^3 + c h^2 + d h = |p| (Newton, six steps, from h = |p|);
// (-1e18, -1e18) when it does not converge, when |p| is 0 or h < 0.
KUtils::DVector2 invertLensfunPolynomial(double a, double b, double c, double d, double e, const KUtils::DVector2 &p);
inline KUtils::DVector2 invertLensfunPolynomial(double a, double b, double c, double d, const KUtils::DVector2 &p) {
  return invertLensfunPolynomial(a, b, c, d, 0.0, p);
}
// The point scaled by a r^3 + b r^2 + c r + d, r its length.
KUtils::DVector2 applyLensfunPolynomial(double a, double b, double c, double d, const KUtils::DVector2 &p);
// a r^4 + b r^3 + c r^2 + d r.
double lensfunPolynomial(double a, double b, double c, double d, double r);
// k0 1, squeeze 1, everything else 0, photo path "<N/A>".
CalibrationEntry defaultLensfunEntry();
