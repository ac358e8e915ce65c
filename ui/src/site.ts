// The host name of the service's web site (the build's VELNOR_BRAND_DOMAIN).
declare const __VELNOR_SITE__: string;
export const SITE: string = __VELNOR_SITE__;
