/*
 * Turns a resolution code, a capture-ratio code and the screen size into the size of the encoded
 * picture. The wanted aspect is fitted once into the resolution's box and once into the screen,
 * and the smaller value of each side wins. The functions share no mutable state and depend only on
 * their arguments.
 */
#include "resolution.h"

namespace {

// Target aspects of the capture-ratio codes, single precision on purpose.
const float kAspect4_3 = 4.0f / 3.0f;
const float kAspect16_10 = 1.6f;
const float kAspect16_9 = 16.0f / 9.0f;
const double kAspectMargin = 1e-6;

// Aspects closer than the margin count as equal, which sends them to the branch that keeps the
// full width.
bool IsWider(float a, float b) {
    float diff = a - b;
    return static_cast<double>(diff) > kAspectMargin;
}

}  // namespace

void GetResolutionSize(int32_t iResolution, int32_t* piWidth, int32_t* piHeight) {
    int32_t w = 1920;
    int32_t h = 1080;
    switch (iResolution) {
        case EN_RES_2160P: w = 3840; h = 2160; break;
        case EN_RES_720P: w = 1280; h = 720; break;
        case EN_RES_480P: w = 720; h = 480; break;
        default: break;
    }
    if (piWidth) *piWidth = w;
    if (piHeight) *piHeight = h;
}

void CalcEncodeSize(int32_t iResolution, int32_t iScaleType, int32_t iScreenWidth,
                    int32_t iScreenHeight, int32_t* piWidth, int32_t* piHeight) {
    int32_t boxW = 0;
    int32_t boxH = 0;
    GetResolutionSize(iResolution, &boxW, &boxH);

    float boxAspect = static_cast<float>(boxW) / static_cast<float>(boxH);
    float screenAspect = static_cast<float>(iScreenWidth) / static_cast<float>(iScreenHeight);

    float r = screenAspect;
    switch (iScaleType) {
        case EN_SCALE_4_3: r = kAspect4_3; break;
        case EN_SCALE_16_10: r = kAspect16_10; break;
        case EN_SCALE_16_9: r = kAspect16_9; break;
        default: break;
    }

    int32_t fitW, fitH;
    // A box wider than the aspect is limited by its height: 4:3 in 1920 x 1080 gives 1440 x 1080.
    if (IsWider(boxAspect, r)) {
        fitW = static_cast<int32_t>(static_cast<float>(boxH) * r);
        fitH = boxH;
    } else {
        fitW = boxW;
        fitH = static_cast<int32_t>(static_cast<float>(boxW) / r);
    }

    int32_t scrFitW, scrFitH;
    if (IsWider(screenAspect, r)) {
        scrFitW = static_cast<int32_t>(r * static_cast<float>(iScreenHeight));
        scrFitH = iScreenHeight;
    } else {
        scrFitW = iScreenWidth;
        scrFitH = static_cast<int32_t>(static_cast<float>(iScreenWidth) / r);
    }

    // Clearing the two lowest bits rounds down to a multiple of 4, so 1079 becomes 1076.
    fitW &= ~3;
    fitH &= ~3;
    scrFitW &= ~3;
    scrFitH &= ~3;

    // Keeps the picture from exceeding the screen: a 1280 x 720 screen with the 2160P box stays
    // 1280 x 720.
    if (piWidth) *piWidth = fitW < scrFitW ? fitW : scrFitW;
    if (piHeight) *piHeight = fitH < scrFitH ? fitH : scrFitH;
}
