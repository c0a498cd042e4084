    // The window views tone-map with Filament's luma Reinhard, taken over Rec. 2020 primaries: a
    // colour is divided by one plus its luma. Its inverse turns a display colour (a picture's
    // pixel, a line's colour) into the light that the tone mapping brings back to that colour.
    // White, which no finite light reaches, becomes 32, which comes out at 97 % (252 of 255).
    float3 displayToScene(float3 c) {
        float luma = dot(c, float3(0.183987, 0.734015, 0.081996));
        return c / max(1.0 - luma, 1.0 / 32.0);
    }
