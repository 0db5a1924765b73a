// Shared with the free-space query: Plat_IsChromeOS, or what a test set in its place. Not public.
#pragma once

namespace ChromeOSDiskInternal
{
bool BIsChromeOS();
} // namespace ChromeOSDiskInternal
